// The founder's tasks as they meet them in Chromium against kelm --serve, signed in to the account
// service stand-in that holds the tasks: the list by state, a task moved on at once while the
// service is still making the change, a change the service refuses taken back, a task Kelm filed
// with where it came from, the email it was found in, and Kelm's filing undone; the folder the
// page keeps attached again as it starts. Checked at the two
// window sizes the page is drawn for: what is drawn inside the window and not cut off, where the
// focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { copyProgram, environment, founder, launchBrowser, makeHome, seenProblems, shot, signedInFounder, sizes, startAccountService, openPage, startServe } from "./lib.mjs";

const kAccount = founder.account;
const kOwner = founder.email;
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString().slice(0, 10);
const kDay1 = daysAgo(3);
const kDay2 = daysAgo(2);
// The version of the deck task when Kelm filed it; its undo changes the task only at this version.
const kFiledVersion = `${kDay2}T11:30:00.000Z`;

const task = (id, title, status, source, over = {}) => ({
  id,
  title,
  status,
  priority: 2,
  assignee: { kind: "me" },
  source,
  created_at: `${kDay2}T11:30:00.000Z`,
  updated_at: `${kDay2}T11:30:00.000Z`,
  ...over,
});

const kTasks = [
  task("t-deck", "Send Dana the board deck", "todo", "kelm", { updated_at: kFiledVersion }),
  task("t-offsite", "Book the offsite venue", "todo", "manual", { priority: 1, created_at: `${kDay1}T08:00:00.000Z` }),
  task("t-domain", "Renew the domain", "done", "manual"),
];

// Dana's conversation: her first message, then the one holding the ask Kelm promoted to the deck
// task and filed itself.
const kLedger = `
  INSERT INTO chains (id, account, key, title, message_count, last_message_at) VALUES
    ('${kAccount}|c1', '${kAccount}', 'topic:deck', 'Deck for the board', 2, '${kDay2}T09:00:00.000Z');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet) VALUES
    ('m0', '${kAccount}', 'th1', '${kAccount}|c1', 'Deck for the board', 'dana@client.example', 'Dana', '${kOwner}',
     '${kDay1}T10:00:00.000Z', 't', 'in', 'human', 'Hi, the board meets next week.', 'Hi, the board meets'),
    ('m1', '${kAccount}', 'th1', '${kAccount}|c1', 'Re: Deck for the board', 'dana@client.example', 'Dana', '${kOwner}',
     '${kDay2}T09:00:00.000Z', 't', 'in', 'human', 'Could you send the deck by Friday?\nDana', 'Could you send the deck');
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id, owed_by,
                           ball_in_court, due_raw, confidence, first_seen_at, last_seen_at, promoted_task_id, promoted_at) VALUES
    ('o-deck', '${kAccount}', '${kAccount}|c1', 'Send Dana the board deck', 'Could you send the deck by Friday?', 'm1',
     '${kOwner}', 'me', 'by Friday', 0.95, '${kDay2}T11:00:00.000Z', '${kDay2}T11:00:00.000Z', 't-deck', '${kDay2}T11:30:00.000Z');
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) VALUES
    ('o-deck', 'open', 'kelm', NULL, 0, '${kDay2}T11:00:00.000Z');
  INSERT INTO task_filings (task_id, obligation_id, filed_by, filed_version, at) VALUES
    ('t-deck', 'o-deck', 'kelm', '${kFiledVersion}', '${kDay2}T11:30:00.000Z');
`;

describe("the tasks view in Chromium, signed in to the account service", () => {
  let service;
  let kelm;
  let browser;
  let page;
  let folder;

  before(async () => {
    const root = makeHome();
    // The folder the page attached on an earlier day, and a command-line agent where the program
    // looks for one.
    folder = path.join(root, "Founder notes");
    mkdirSync(folder);
    writeFileSync(path.join(folder, "handbook.md"), "# How we work\n");
    mkdirSync(path.join(root, "home/.local/bin"), { recursive: true });
    writeFileSync(path.join(root, "home/.local/bin/claude"), "#!/bin/sh\n");
    chmodSync(path.join(root, "home/.local/bin/claude"), 0o755);
    const copy = copyProgram(root);
    // The program makes its store through its own command; the ledger goes in beside it.
    const made = spawnSync(copy, ["--call", "owner_alias_add", JSON.stringify({ address: kOwner })], {
      env: environment(root, { KELM_LOCAL_ONLY: "1" }),
      encoding: "utf8",
    });
    assert.equal(made.status, 0, made.stdout + made.stderr);
    execFileSync("sqlite3", [path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3")], { input: kLedger });

    // Each change waits a moment at the service, long enough to see the page show it first.
    service = await startAccountService(root, { account: signedInFounder, tasks: kTasks, pageSize: 50, writePauseMs: 1500 });
    kelm = await startServe({ root, localOnly: false, extraEnv: service.env });
    browser = await launchBrowser();
    await browser.context.addInitScript((stored) => localStorage.setItem("kelm.workspace", JSON.stringify(stored)), folder);
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    assert.equal(await service?.stop(), 0);
  });

  const view = () => page.locator(".tasks-view");
  const group = (label) => view().locator(".task-group", { has: page.locator(".group-toggle", { hasText: label }) });
  const row = (title) => view().locator(".task-row", { hasText: title });
  const mark = (title) => row(title).locator(".task-mark");
  const patches = async (id) => (await service.order({ requests: `/v1/tasks/${id}` })).filter((r) => r.method === "PATCH");

  test("lists the account's tasks by state, and a mark moves a task on before the service has made the change", async () => {
    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Tasks" }).click();
    await group("Open").locator(".task-row", { hasText: "Send Dana the board deck" }).waitFor();
    await group("Open").locator(".task-row", { hasText: "Book the offsite venue" }).waitFor();
    await group("Done").locator(".task-row", { hasText: "Renew the domain" }).waitFor();
    assert.equal(await row("Book the offsite venue").locator(".tag", { hasText: "high" }).count(), 1);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".tasks-view .view-head, .tasks-view .task-group"), []);
      await shot(page, "tasks", size);
    }
    await page.setViewportSize(sizes[0]);

    // From the keyboard: the row moves to Doing at once and is marked as saving while the
    // service still holds the change.
    await mark("Book the offsite venue").focus();
    await page.keyboard.press("Enter");
    await group("Doing").locator(".task-row.saving", { hasText: "Book the offsite venue" }).waitFor({ timeout: 1000 });
    assert.equal(await group("Open").locator(".task-row", { hasText: "Book the offsite venue" }).count(), 0);
    await view().locator(".task-row.saving").waitFor({ state: "detached" });
    await group("Doing").locator(".task-row", { hasText: "Book the offsite venue" }).waitFor();
    const [sent] = await patches("t-offsite");
    assert.equal(sent.ifMatch, kTasks[1].updated_at);
    assert.deepEqual(JSON.parse(sent.body), { status: "in_progress" });
  });

  test("a change the service refuses is taken back on the page, with the service's reason", async () => {
    await service.order({
      script: { method: "PATCH", path: "/v1/tasks/t-offsite", replies: [{ status: 500, body: '{"error":"The task store is down."}' }] },
    });
    // The refusal comes at once, so the page's own Done may last too short a time to be seen.
    await mark("Book the offsite venue").click();
    const alert = view().getByRole("alert");
    await alert.waitFor();
    assert.match(await alert.textContent(), /The task store is down\./);
    // Back to Doing, the change the service did make, not to the Open the feed first read.
    await group("Doing").locator(".task-row", { hasText: "Book the offsite venue" }).waitFor();
    assert.equal(await group("Done").locator(".task-row", { hasText: "Book the offsite venue" }).count(), 0);
    const [, refused] = await patches("t-offsite");
    assert.deepEqual(JSON.parse(refused.body), { status: "done" });
    await alert.getByRole("button", { name: "Dismiss" }).click();
    await alert.waitFor({ state: "detached" });
  });

  test("a task Kelm filed tells where it came from and opens the email the ask was found in", async () => {
    await row("Send Dana the board deck").locator(".task-body").click();
    const taskPage = page.locator(".task-page");
    const timeline = taskPage.locator(".timeline");
    await timeline.getByText("Kelm added this to your tasks from Dana’s email. It was sure enough to do it without asking.").waitFor();
    const emails = timeline.locator(".timeline-email button");
    assert.deepEqual(await emails.allTextContents(), ["Email from Dana · Deck for the board", "Email from Dana · Re: Deck for the board"]);
    await timeline.getByText("Kelm found the ask here: “Could you send the deck by Friday?”").waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await timeline.evaluate((t) => t.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".task-page .timeline, .task-page .timeline + button"), []);
      await shot(page, "task-origin", size);
    }

    // The stored folder was attached again as the page started: prepared, and named here.
    const context = taskPage.locator(".task-panel", { has: page.getByRole("heading", { name: "Context" }) });
    const chip = context.locator(".chip");
    await chip.waitFor();
    assert.equal(await chip.textContent(), "Founder notes");
    assert.equal(await chip.getAttribute("title"), realpathSync(folder));
    await context.getByText("Claude is on call").waitFor();
    assert.ok(existsSync(path.join(folder, "docs")), "attaching made the folder's docs/");
    assert.match(readFileSync(path.join(folder, "README.md"), "utf8"), /^# Kelm workspace\n/);

    const opener = emails.nth(1);
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Email from Dana · Re: Deck for the board" });
    await dialog.getByText("Could you send the deck by Friday?").waitFor();
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "the focus moved into the dialog");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".message-source"), []);
      await shot(page, "task-origin-message", size);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.ok(await opener.evaluate((b) => b === document.activeElement), "the focus went back to the email in the timeline");
    await page.setViewportSize(sizes[0]);
  });

  test("Undo takes Kelm's filing back at the service and the task leaves the open list", async () => {
    const taskPage = page.locator(".task-page");
    await taskPage.getByRole("button", { name: "Undo: Kelm shouldn’t have added this" }).click();
    await taskPage.getByText("Removed from your tasks. The ask is back in Suggested, and Kelm won’t add it again.").waitFor({ timeout: 15000 });
    assert.equal(await taskPage.getByRole("button", { name: /^Undo/ }).count(), 0);
    const [sent] = await patches("t-deck");
    assert.equal(sent.ifMatch, kFiledVersion);
    assert.deepEqual(JSON.parse(sent.body), { status: "dismissed" });

    await taskPage.getByRole("button", { name: "← Tasks" }).click();
    await group("Dismissed").locator(".task-row", { hasText: "Send Dana the board deck" }).waitFor();
    assert.equal(await group("Open").locator(".task-row", { hasText: "Send Dana the board deck" }).count(), 0);
  });
});
