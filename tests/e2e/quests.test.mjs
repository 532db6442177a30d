// Quests as the founder meets them in Chromium against kelm --serve in local-only mode, with a
// folder attached, a `claude` on the computer that does what one scripted run does (it writes into
// the quest's folder, takes a few seconds and hands over with a blocker), and the desktop
// notification stand-in on a private session bus. The founder starts the quest from the form with
// the keyboard, sees it working, then sees where it got to, what stops it and its run, gets the
// notice, clicks it from another view and lands on the quest, and stops it. Checked at the two
// window sizes the page is drawn for: what is drawn inside the window and not cut off, where the
// focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startNotifications, startServe } from "./lib.mjs";

const kAccount = "acc-e2e";
const kOwner = "founder@acme.io";
const kStore = `INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-01-01T00:00:00.000Z');`;

const kGoal = "Research the seed funds that lead rounds like ours and brief me on each";
const kBlocker = "The Northwind partner's email address";
const kReply = [
  "Read the three fund sites and wrote **docs/brief.md**.",
  "",
  "## What I did",
  "Wrote a one-page brief on each fund.",
  "## What I found",
  "Two of the funds lead seed rounds.",
  "## Blocked on",
  kBlocker,
  "## Next Action",
  "Ask the founder for the Northwind partner's address.",
  "QUEST: stuck",
].join("\n");

const delta = (text) =>
  JSON.stringify({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } } });
const kResult = JSON.stringify({
  type: "result",
  subtype: "success",
  is_error: false,
  result: "ignored",
  usage: { input_tokens: 40, output_tokens: 12 },
});

// One run: the prompt read, two files made in the folder it runs in, a first piece, a pause long
// enough to see the quest working, then the rest of the reply and the result.
const kClaude = `#!/bin/sh
cat > /dev/null
mkdir -p docs site
printf '# Northwind\\n' > docs/brief.md
printf '<h1>Funds</h1>\\n' > site/index.html
cat <<'FIRST'
${delta(kReply.slice(0, 20))}
FIRST
sleep 4
cat <<'REST'
${delta(kReply.slice(20))}
${kResult}
REST
`;

describe("quests in Chromium against kelm --serve", () => {
  let kelm;
  let browser;
  let page;
  let folder;
  let desktop;

  before(async () => {
    const root = homeWithStore(kOwner, kStore);
    desktop = await startNotifications(root);
    folder = path.join(root, "Acme");
    mkdirSync(folder);
    mkdirSync(path.join(root, "home/.local/bin"), { recursive: true });
    writeFileSync(path.join(root, "home/.local/bin/claude"), kClaude);
    chmodSync(path.join(root, "home/.local/bin/claude"), 0o755);
    kelm = await startServe({ root, extraEnv: { DBUS_SESSION_BUS_ADDRESS: desktop.address } });
    browser = await launchBrowser();
    await browser.context.addInitScript((stored) => localStorage.setItem("kelm.workspace", JSON.stringify(stored)), folder);
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    await desktop?.stop();
  });

  const view = () => page.locator(".quests-view");
  const card = () => view().locator(".quest-card");
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent?.trim() || document.activeElement?.tagName);

  test("an empty list explains quests and offers to start one", async () => {
    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Quests" }).click();
    await view().getByText(/^Give Kelm a goal that takes more than one sitting/).waitFor();
    assert.equal(await view().getByRole("button", { name: "Start a quest" }).count(), 1);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".quests-view"), []);
      await shot(page, "quests-empty", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("the form is worked from the keyboard: a bad budget holds it back, Ctrl+Enter starts", async () => {
    await view().getByRole("button", { name: "Start a quest" }).focus();
    await page.keyboard.press("Enter");
    const form = page.getByRole("dialog", { name: "Start a quest" });
    await form.waitFor();
    await page.waitForFunction(() => document.activeElement?.matches(".quest-form textarea[data-autofocus]"));
    await page.keyboard.type(kGoal);
    await page.keyboard.press("Tab");
    assert.ok(await form.getByLabel("Finished means").evaluate((f) => f === document.activeElement), "Tab reaches Finished means");
    await page.keyboard.type("A brief per fund, ready for me to read.");
    await page.keyboard.press("Tab");
    const budget = form.getByLabel("Time budget");
    assert.ok(await budget.evaluate((f) => f === document.activeElement), "Tab reaches the time budget");
    await page.keyboard.type("0");
    assert.equal(await budget.getAttribute("aria-invalid"), "true");
    assert.ok(await form.getByRole("button", { name: "Start quest" }).isDisabled());
    await page.keyboard.press("Backspace");
    await page.keyboard.type("30");
    assert.equal(await budget.getAttribute("aria-invalid"), "false");
    assert.ok(await form.getByRole("button", { name: "Start quest" }).isEnabled());
    await form.getByText(`Kelm works in a new folder under ${folder}/quests/.`).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      // The fields scroll; the buttons stay in the window.
      const button = await form.getByRole("button", { name: "Start quest" }).boundingBox();
      assert.ok(button && button.y >= 0 && button.y + button.height <= size.height, `Start quest at ${JSON.stringify(button)}`);
      await shot(page, "quests-form", size);
    }
    await page.setViewportSize(sizes[0]);
    // Tab stays inside the form.
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await form.evaluate((d) => d.contains(document.activeElement)), `Tab ${i + 1} stays in the form`);
    }
    await form.getByLabel("Goal").focus();
    await page.keyboard.press("Control+Enter");
    await form.waitFor({ state: "detached" });
  });

  test("the new quest is selected and working, then shows where it got to and what stops it", async () => {
    const status = card().locator(".quest-card-head .quest-status");
    await status.filter({ hasText: "Working now" }).waitFor({ timeout: 3500 });
    assert.equal(await view().locator('.quest-row[aria-current="true"]').count(), 1);
    await card().getByText("The first run is under way.").waitFor();

    await status.filter({ hasText: "Needs you" }).waitFor({ timeout: 60000 });
    assert.equal(await card().locator(".quest-reason.stuck").textContent(), kBlocker);
    assert.deepEqual(await card().locator(".quest-controls button").allTextContents(), ["Resume", "Add time", "Stop"]);
    const run = card().locator(".quest-run");
    assert.equal(await run.count(), 1);
    assert.match(await run.locator(".quest-run-head").textContent(), /^#1Stopped for you\d+ s · just now$/);
    assert.equal(await run.locator(".quest-excerpt").textContent(), "Wrote a one-page brief on each fund.");
    const baton = card().locator(".quest-section", { has: page.getByRole("heading", { name: "Where it got to" }) });
    assert.equal(await baton.locator("dd").nth(2).textContent(), kBlocker);
    assert.equal(await baton.locator("dd").nth(3).textContent(), "Ask the founder for the Northwind partner's address.");
    const row = view().locator('.quest-row[aria-current="true"]');
    assert.match(await row.textContent(), /Needs you/);
    assert.match(await row.textContent(), /1 of \d+ runs · \d+ s of 30 min/);

    // The quest's folder sits under the attached one and holds what the run made.
    const where = await card().locator(".quest-folder").textContent();
    assert.equal(path.dirname(where), path.join(folder, "quests"));
    assert.match(readFileSync(path.join(where, "QUEST.md"), "utf8"), /Research the seed funds/);
    assert.ok(existsSync(path.join(where, "docs/brief.md")));
    assert.match(readFileSync(path.join(where, ".kelm/runs/1.md"), "utf8"), /Northwind partner/);
    // What the run made, by kind, with a site named by its folder; the transcript and QUEST.md are
    // the program's own and not listed. This browser cannot open files on the computer Kelm runs
    // on, so nothing offers to: the list says where they are instead.
    const made = card().getByRole("region", { name: "What this quest made" });
    await made.locator(".quest-output").first().waitFor();
    const outputs = await made.locator(".quest-output").evaluateAll((rows) =>
      rows.map((row) => [...row.children].map((part) => part.textContent)),
    );
    assert.deepEqual(outputs.sort(), [
      ["Document", "brief.md in docs"],
      ["Site", "site"],
    ]);
    assert.equal(await made.getByRole("button").count(), 0);
    await made.getByText("This browser cannot open files on the computer Kelm runs on: open them there, in the quest’s folder above.").waitFor();

    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".quests-view"), []);
      await shot(page, "quests", size);
      await card().locator(".quest-runs").evaluate((r) => r.scrollIntoView({ block: "end" }));
      assert.deepEqual(await seenProblems(page, ".quest-card .quest-section"), []);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("the notice reaches the desktop, and clicking it from another view opens the quest", async () => {
    const title = await card().locator("#quest-card-title").textContent();
    let recorded = "";
    for (let i = 0; i < 100 && !recorded.includes("Quest needs you"); i++) {
      recorded = desktop.recorded();
      if (!recorded.includes("Quest needs you")) await new Promise((done) => setTimeout(done, 100));
    }
    // One notification per tuple: (uint32 id, app, title, body, desktop entry, actions).
    const toast = recorded.split("(uint32 ").find((t) => t.includes("Quest needs you"));
    assert.ok(toast?.includes(`Quest needs you: ${title}`), recorded);
    assert.ok(toast.includes("Northwind partner"), toast);
    const id = Number.parseInt(toast, 10);
    assert.ok(id > 0, recorded);

    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Mail" }).click();
    await view().waitFor({ state: "detached" });
    desktop.click(id);
    await card().locator("#quest-card-title", { hasText: title }).waitFor();
    assert.equal(await page.locator('nav[aria-label="Kelm"] button.nav-item[aria-pressed="true"]').textContent(), "Quests");
  });

  test("stopping asks first, Escape keeps the quest, and a stopped quest has no controls", async () => {
    const stop = card().locator(".quest-controls").getByRole("button", { name: "Stop" });
    await stop.focus();
    await page.keyboard.press("Enter");
    const ask = page.getByRole("dialog", { name: "Stop this quest?" });
    await ask.waitFor();
    await ask.getByText("Stop now? A stopped quest cannot be resumed.").waitFor();
    assert.ok(await ask.evaluate((d) => d.contains(document.activeElement)), `the focus is in the question, on ${await focused()}`);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      await shot(page, "quests-stop", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
    await ask.waitFor({ state: "detached" });
    assert.equal(await card().locator(".quest-card-head .quest-status").textContent(), "Needs you");

    await stop.focus();
    await page.keyboard.press("Enter");
    await ask.waitFor();
    await ask.getByRole("button", { name: "Stop quest" }).focus();
    await page.keyboard.press("Enter");
    await ask.waitFor({ state: "detached" });
    await card().locator(".quest-card-head .quest-status").filter({ hasText: "Stopped" }).waitFor();
    assert.equal(await card().locator(".quest-controls").count(), 0);
    assert.equal(await card().locator(".quest-run").count(), 1);
  });
});
