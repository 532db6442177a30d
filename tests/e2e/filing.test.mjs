// From the founder's mail to their task list, as they meet it in Chromium against kelm --serve,
// signed in to the account service stand-in: the program reads the cloud mailbox, the Suggested
// view has the local model stand-in read the conversations, what it finds owed is listed with its
// words, and "Add as task" files it at the service. Checked at the two window sizes the page is drawn for: what is drawn inside
// the window and not cut off, where the focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  copyProgram,
  environment,
  founder,
  launchBrowser,
  makeHome,
  openBridge,
  openPage,
  seenProblems,
  shot,
  signedInFounder,
  sizes,
  startAccountService,
  startLocalModel,
  startServe,
} from "./lib.mjs";

const kOwner = founder.email;
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString().slice(0, 10);
const kDay = daysAgo(1);
// The ask is due tomorrow, whatever day the run is on: an ask due on a weekday already past would
// be retired by the age pass before the founder sees it.
const kDueDay = new Date(Date.now() + 86400000).toLocaleDateString("en-GB", { weekday: "long", timeZone: "UTC" });
const kAsk = `Could you send the signed contract by ${kDueDay}?`;

// The cloud mailbox: Ann's reply, with the founder's earlier message quoted below it, and a note
// from Bob that owes nothing.
const email = (id, from, name, subject, hour, body) => ({
  id,
  thread_id: `t-${id}`,
  from: { email: from, name },
  to: [{ email: kOwner, name: "Ada Founder" }],
  subject,
  received_at: `${kDay}T${hour}:00:00.000Z`,
  is_read: false,
  is_starred: false,
  has_attachments: false,
  direction: "in",
  body_state: "available",
  body_text: body,
});
const kEmails = [
  email("m1", "ann@acme.example", "Ann", "Contract", "09",
    "Hi,\n\nThanks for the call this morning, it was good to go through the open points with the whole team.\n" +
      `${kAsk} Legal wants to file it before the board meets next week, and the finance people need a copy for the records.\n\n` +
      `Best,\nAnn\n\nOn Mon at 09:00, Ada <${kOwner}> wrote:\n> Here is the draft we discussed.\n`),
  email("m2", "bob@acme.example", "Bob", "Spring launch", "08",
    "Hello again,\nWe went through the plan for the spring launch in some detail today and I think the timeline holds, " +
      "though the design review may slip by a few days. I will keep you posted on the venue.\n"),
];

// What the local model finds in Ann's conversation; every other reading finds nothing owed.
const kReading = JSON.stringify([
  { action: "Send the signed contract", owedBy: kOwner, quote: kAsk, messageId: "m1", status: "open", due: `by ${kDueDay}`, confidence: 0.9 },
]);

describe("an ask read out of the mail becomes a task, in Chromium, signed in to the account service", () => {
  let model;
  let service;
  let kelm;
  let browser;
  let page;

  before(async () => {
    const root = makeHome();
    const copy = copyProgram(root);
    const local = environment(root, { KELM_LOCAL_ONLY: "1" });
    // The founder's address, and every kind of ask of theirs left for them to decide: nothing is
    // filed before they say so, even if the scheduled reading comes first.
    const calls = [
      ["owner_alias_add", { address: kOwner }],
      ...["correspondent", "new_person", "money_or_expiry"].map((kind) => ["set_filing_choice", { kind, choice: "suggest" }]),
    ];
    for (const [name, args] of calls) {
      const ran = spawnSync(copy, ["--call", name, JSON.stringify(args)], { env: local, encoding: "utf8" });
      assert.equal(ran.status, 0, ran.stdout + ran.stderr);
    }

    model = await startLocalModel(root, { chat: [{ marker: "id: m1 |", content: kReading }] });
    service = await startAccountService(root, { account: signedInFounder, tasks: [], emails: kEmails, pageSize: 50 });
    kelm = await startServe({ root, localOnly: false, extraEnv: { ...service.env, OLLAMA_HOST: model.url } });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    assert.equal(await service?.stop(), 0);
    await model?.stop();
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const view = () => page.locator(".suggested-view");
  const entry = (text) => view().locator(".ledger-entry", { hasText: text });
  const created = async () => (await service.order({ requests: "/v1/tasks" })).filter((r) => r.method === "POST");
  // The scheduler's first walk of the passes starts 20 seconds after the program.
  async function mailPassRan() {
    const bridge = await openBridge(page, kelm.token);
    const end = Date.now() + 120000;
    for (let id = 1; ; ++id) {
      await bridge.send({ t: "invoke", id: `pass-${id}`, cmd: "pass_status", args: {} });
      const reply = (await bridge.until({ t: "result", id: `pass-${id}` })).find((m) => m.id === `pass-${id}`);
      assert.ok(reply.ok, JSON.stringify(reply.error));
      if (reply.value.find((p) => p.key === "mail")?.lastRunAt) return;
      assert.ok(Date.now() < end, "the mail pass ran within two minutes of the start");
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  test("the local model reads the conversations and its find is listed with the words it rests on", async () => {
    // The program reads the cloud mailbox as it starts.
    await rail().getByRole("button", { name: "Mail", exact: true }).click();
    await page.locator("section.mail-view .mail-row", { hasText: "Contract" }).first().waitFor({ timeout: 60000 });
    // A row shows as soon as its message is stored; the conversations are worth reading only once
    // the mail pass has also sorted and chained the messages. A reading before that finds nothing,
    // and the background reading that follows does not reload the open view.
    await mailPassRan();
    await rail().locator("button.nav-item", { hasText: "Suggested" }).click();
    const read = view().getByRole("button", { name: "Read my conversations" });
    await read.focus();
    await page.keyboard.press("Enter");
    const found = entry("Send the signed contract");
    await found.waitFor({ timeout: 60000 });
    await read.waitFor();
    // The model was asked about Ann's words, not the founder's quoted draft.
    const chats = model.chats();
    assert.ok(chats.some((body) => body.includes(kAsk)), "a prompt carries Ann's ask");
    assert.ok(chats.every((body) => !body.includes("Here is the draft we discussed")), "no prompt carries the quoted history");
    const tags = await found.locator(".ledger-tags").textContent();
    for (const part of ["your move", "Contract", `by ${kDueDay}`]) assert.ok(tags.includes(part), `${part} in ${tags}`);
    assert.equal(await view().locator(".ledger-entry").count(), 1);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".suggested-view .ledger-entry, .suggested-view .view-head, .ledger-lenses"), []);
      await shot(page, "filing-suggested", size);
    }
    await page.setViewportSize(sizes[0]);
    // Left to the founder: the service has no task yet.
    assert.deepEqual(await created(), []);
  });

  test("Add as task, from the keyboard, files the ask at the service and it is on the task list", async () => {
    const add = entry("Send the signed contract").getByRole("button", { name: "Add as task" });
    await add.focus();
    await page.keyboard.press("Enter");
    await view().getByRole("status").getByText("Added as a task. It is on your task list now.").waitFor();
    const [post, ...more] = await created();
    assert.deepEqual(more, []);
    const sent = JSON.parse(post.body);
    assert.equal(sent.title, "Send the signed contract (Ann)");
    // On the task list, the ask no longer waits for the founder among the suggestions.
    await entry("Send the signed contract").waitFor({ state: "detached" });

    await rail().locator("button.nav-item", { hasText: "Tasks" }).click();
    const row = page.locator(".tasks-view .task-group", { hasText: "Open" }).locator(".task-row", { hasText: sent.title });
    await row.waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".tasks-view .view-head, .tasks-view .task-group"), []);
      await shot(page, "filing-tasks", size);
    }
    await page.setViewportSize(sizes[0]);
  });
});
