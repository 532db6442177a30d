// A founder's first hour, in Chromium against kelm --serve in a fresh home: a private Dovecot
// connected from the page's own form while the program's start-up round of passes runs, first
// with no model on the computer (as most founders start) and then with a local model stand-in
// that answers at once, and later a second mailbox. What the founder sees at both window sizes:
// the failures the passes met before any mailbox are gone once one is read; The day does not say
// nothing is waiting before anything was read, and says what reading needs; a search while
// message text is still arriving says how much it could not search; mail the index leaves out is
// counted with why; and the founder's agent, quest, conversation and memory stay shown whichever
// mailbox fills last.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import path from "node:path";
import { readFileSync, writeFileSync } from "node:fs";
import { deadEndpoints, launchBrowser, mailMessage, makeHome, openBridge, seenProblems, shot, sizes, startLocalModel, startMailFixture, startServe, until, railEntry, connectFromThePage } from "./lib.mjs";

const kNow = Date.now();
const kMinute = 60_000;
const kNoMailbox = "no mailbox connected, so Kelm does not know your own address yet";
// What the passes say, and the page shows, when they ran before any mailbox was read.
const kStale = [kNoMailbox, "no mail indexed yet", "Kelm does not know your own address yet", "local-only mode: Kelm's mailbox is not read"];
const kAsk = "Could you send me the signed contract by Friday?";
// More messages than one read fetches the text of, so that some text is still to come after it.
const kFiller = 230;
const kRareWord = "quetzalcoatl";

const contract = (at) =>
  mailMessage({
    from: "Ann Lee <ann@client.example>", subject: "Contract", at, id: "contract",
    body: `Hi,\r\n\r\nThanks for the call this morning, it was good to go through the open points with the whole team and settle the last clauses.\r\n${kAsk} Legal wants to file it before the board meets next week, and the finance people need a copy for their records.\r\n\r\nBest,\r\nAnn`,
  });

function corpus() {
  const list = [];
  const add = (user, at, content) => list.push({ user, folder: "INBOX", receivedMs: at, flags: [], content });
  add("alice", kNow - 10 * kMinute, contract(kNow - 10 * kMinute));
  // A bounce's sender and a bare From: mail the index cannot keep, but that the count must name.
  add("alice", kNow - 20 * kMinute, `From: "" <>\r\nTo: founder@acme.example\r\nSubject: Delivery report\r\nDate: ${new Date(kNow - 20 * kMinute).toUTCString()}\r\n\r\nUndeliverable.\r\n`);
  add("alice", kNow - 21 * kMinute, `From:\r\nTo: founder@acme.example\r\nSubject: Empty sender\r\nDate: ${new Date(kNow - 21 * kMinute).toUTCString()}\r\n\r\nHello.\r\n`);
  for (let i = 0; i < kFiller; i += 1) {
    const at = kNow - (60 + i) * kMinute;
    // The oldest holds a word no subject or sender has: its text is the last to arrive.
    const body = i === kFiller - 1 ? `The ${kRareWord} figurine is in the post.` : `Digest number ${i} with the week's notes.`;
    add("alice", at, mailMessage({ from: `Digest ${i} <digest${i}@list.example>`, subject: `Digest ${i}`, at, id: `digest${i}`, body }));
  }
  // The second mailbox's mail is the newest of all.
  add("bob", kNow - 2 * kMinute, mailMessage({ from: "Kim <kim@vendor.example>", to: "Sales <sales@acme.example>", subject: "Order 1042 shipped", at: kNow - 2 * kMinute, id: "order", body: "It left the warehouse this morning." }));
  return list;
}

// A program in a fresh home beside the private Dovecot, its page open at the first size, and a
// bridge of the page's own for reading what the passes recorded.
async function firstStart(root, extraEnv = {}) {
  const mail = await startMailFixture(root, corpus());
  const endpoints = deadEndpoints(root);
  writeFileSync(endpoints, JSON.stringify({ ...JSON.parse(readFileSync(endpoints, "utf8")), imap_ca: mail.certificate }));
  const server = await startServe({ root, extraEnv: { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus, ...extraEnv } });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize(sizes[0]);
  await page.goto(server.address);
  await page.locator(".rail-foot").waitFor();
  let bridge = await openBridge(page, server.token);
  const call = (cmd, args = {}) => bridge.call(cmd, args);
  // A reload takes the page's second connection with it.
  const reload = async () => {
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  };
  return { root, mail, server, browser, page, call, reload };
}

// The first read of a mailbox has ended once the mailbox records when it was last read.
const readOnce = (call, address) =>
  until(async () => (await call("mail_accounts")).some((m) => m.address === address && m.lastSyncAt !== null), `the first read of ${address}`);


const passRow = async (call, key) => (await call("pass_status")).find((p) => p.key === key);



// What the page shows in one place, whatever is said there, with no stale sentence in it.
async function assertNoStale(page, where, root) {
  const text = await page.locator(root).innerText();
  for (const stale of kStale) assert.ok(!text.includes(stale), `${where} still says “${stale}”: ${text}`);
}

describe("a founder's first hour with no model on the computer", () => {
  let fresh;
  let connectedAt;

  before(async () => {
    fresh = await firstStart(makeHome());
  });

  after(async () => {
    await fresh?.browser.close();
    await fresh?.server.stop();
    fresh?.mail.stop();
  });

  test("a mailbox connected while the start-up round runs lists its mail, and no failure of before stays anywhere", async () => {
    const { page, call, mail } = fresh;
    // The start-up round, 20 seconds after start, reads the index before any mailbox.
    await until(async () => (await passRow(call, "triage"))?.lastOutcome === kNoMailbox, "the start-up round's reading without a mailbox");
    connectedAt = await connectFromThePage(page, mail, "alice", "founder@acme.example");
    await railEntry(page, "Mail").click();
    const mailView = page.locator("section.mail-view");
    await mailView.locator(".mail-row", { hasText: "Contract" }).first().waitFor({ timeout: 60000 });
    console.log(`first message listed ${((Date.now() - connectedAt) / 1000).toFixed(1)} s after Connect mailbox`);
    // While the read goes on, what the passes said without a mailbox is already gone.
    await until(async () => (await passRow(call, "triage")).lastOutcome !== kNoMailbox, "the stale failure to be withdrawn", 10000);
    await readOnce(call, "founder@acme.example");
    await fresh.reload();
    await railEntry(page, "Mail").click();
    await mailView.locator(".mail-row", { hasText: "Contract" }).first().waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await assertNoStale(page, "Mail", "section.mail-view");
      await shot(page, "firsthour-mail", size);
    }
    await page.setViewportSize(sizes[0]);

    await railEntry(page, "The day").click();
    const day = page.getByRole("region", { name: "The day" });
    await day.locator("h1").waitFor();
    await assertNoStale(page, "The day", "section.day-view");

    await page.locator(".rail-foot button", { hasText: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.locator(".sheet-rail button", { hasText: "What Kelm does" }).click();
    await settings.locator(".pass-row").first().waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await assertNoStale(page, "Settings › What Kelm does", "[role=dialog]");
      await shot(page, "firsthour-what-kelm-does", size);
    }
    await settings.locator(".sheet-rail button", { hasText: "Your data" }).click();
    await settings.locator(".data-figures").waitFor();
    await until(async () => !(await settings.locator(".data-figures").innerText()).includes("—"), "the totals");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.equal(await settings.getByText(/^Last attempt to read your mail failed/).count(), 0, await settings.innerText());
      await assertNoStale(page, "Settings › Your data", "[role=dialog]");
      await shot(page, "firsthour-your-data", size);
    }
    await page.setViewportSize(sizes[0]);
    await settings.getByRole("button", { name: "Close" }).click();
  });

  // The top half's own Set up: once the brief pass has failed for want of a model, the note of why
  // there is no brief offers one too.
  const topSetUp = (day) => day.locator(".day-top > .inline-form").getByRole("button", { name: "Set up", exact: true });

  test("The day says how much is read and that reading needs a model, never that nothing is waiting", async () => {
    const { page } = fresh;
    await railEntry(page, "The day").click();
    const day = page.locator("section.day-view");
    const heading = day.locator(".day-top h1");
    await heading.filter({ hasText: "conversations on this machine." }).waitFor({ timeout: 30000 });
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.doesNotMatch(await day.innerText(), /Nothing is waiting on you/);
      assert.match(await heading.innerText(), /^\d+ conversations on this machine\. Kelm has not read any of them yet\.$/);
      assert.match(await day.locator(".day-top").innerText(), /\d+ conversations in the index on this machine, 0 of them read\./);
      await day.getByText("Reading them needs a language model on this computer: set one up and Kelm starts with the newest.").waitFor();
      const setUp = topSetUp(day);
      assert.ok(await setUp.isVisible());
      assert.deepEqual(await seenProblems(page, ".day-top"), []);
      await shot(page, "firsthour-day-unread", size);
    }
    await page.setViewportSize(sizes[0]);
    const setUp = topSetUp(day);
    await setUp.focus();
    await page.keyboard.press("Enter");
    await page.locator(".setup-view, [aria-label='Set up']").first().waitFor();
  });

  test("a search while message text is still arriving says how many messages it could not search", async () => {
    const { page, call } = fresh;
    const size = await call("index_mailbox_size");
    assert.ok(size.withoutText > 0, `some text is still to come: ${JSON.stringify(size)}`);
    await railEntry(page, "Mail").click();
    const mailView = page.locator("section.mail-view");
    await mailView.getByRole("searchbox", { name: "Search every message on this machine" }).fill(kRareWord);
    await page.keyboard.press("Enter");
    const count = mailView.locator(".mail-count");
    await count.filter({ hasText: `for “${kRareWord}”` }).waitFor();
    const said = await count.innerText();
    const waiting = said.match(/· ([\d,]+) of ([\d,]+) messages not searched yet: their text is still arriving$/);
    assert.ok(waiting, said);
    assert.ok(Number(waiting[1].replace(/,/g, "")) > 0);
    assert.equal(Number(waiting[2].replace(/,/g, "")), kFiller + 1);
    assert.match(said, /^0 matches/);
    for (const s of sizes) {
      await page.setViewportSize(s);
      assert.deepEqual(await seenProblems(page, ".mail-count"), []);
      await shot(page, "firsthour-search-waiting", s);
    }
    await page.setViewportSize(sizes[0]);
    await mailView.getByRole("button", { name: "Clear" }).click();
  });

  test("the mail without a sender address is counted as left out, with why", async () => {
    const { page } = fresh;
    await railEntry(page, "Mail").click();
    const count = page.locator("section.mail-view .mail-count");
    await count.filter({ hasText: "messages" }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.match(await count.innerText(), / · 2 more left out: they have no sender address$/);
      assert.deepEqual(await seenProblems(page, ".mail-count"), []);
      await shot(page, "firsthour-left-out", size);
    }
    await page.setViewportSize(sizes[0]);
  });
});

describe("a founder's first hour with a local model that answers at once", () => {
  let fresh;
  let ollama;

  before(async () => {
    const root = makeHome();
    // The reading of conversations finds the ask (its message is found by its quote); a summary
    // is three plain lines.
    const ask = JSON.stringify([{ action: "Send Ann the signed contract", owedBy: "founder@acme.example", quote: kAsk, messageId: "x", confidence: 0.9 }]);
    const summary = "About: the contract for the client.\nStanding: Ann needs it signed by Friday.\nWaiting on: founder@acme.example";
    ollama = await startLocalModel(root, {
      chat: [
        { marker: "list what is OWED and NOT YET DONE", content: ask },
        { marker: "You summarise one email conversation", content: summary },
      ],
    });
    fresh = await firstStart(root, { OLLAMA_HOST: ollama.url });
  });

  after(async () => {
    await fresh?.browser.close();
    await fresh?.server.stop();
    fresh?.mail.stop();
    await ollama?.stop();
  });

  test("the first obligation reaches The day soon after Connect mailbox, without a press of Read my conversations", async () => {
    const { page, call, mail } = fresh;
    await until(async () => (await passRow(call, "triage"))?.lastRunAt, "the start-up round");
    const pressed = await connectFromThePage(page, mail, "alice", "founder@acme.example");
    await railEntry(page, "The day").click();
    const asked = page.locator("section.day-view .spine-item", { has: page.locator(".spine-mark", { hasText: "asked" }) });
    await asked.waitFor({ timeout: 150000 });
    console.log(`first obligation on The day ${((Date.now() - pressed) / 1000).toFixed(1)} s after Connect mailbox`);
    assert.match(await asked.innerText(), /Send Ann the signed contract/);
    assert.match(await asked.innerText(), /your move/);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, "section.day-view .spine"), []);
      await shot(page, "firsthour-day-first-ask", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("a second mailbox leaves the founder's agent, quest, conversation and memory shown", async () => {
    const { page, call, mail, root } = fresh;
    await readOnce(call, "founder@acme.example");
    const identity = await call("index_identity");
    const account = identity.account;
    assert.ok(account, JSON.stringify(identity));
    await call("agents_create", {
      account,
      draft: { name: "Scout", remit: "Finds venues for the offsite", prompt: "You are Scout.", tier: "corpus", route: "default", model: null },
      canCreateAgents: false,
    });
    const quest = await call("quest_start", { account, goal: "Find three venues for the offsite" });
    const cos = (await call("agents_list", { account })).find((a) => a.role === "cos");
    assert.ok(cos, "the chief of staff of the first mailbox");
    const at = new Date().toISOString();
    await call("chat_save", {
      thread: { id: "thread-venues", account, agentId: cos.id, title: "Venues for the offsite", createdAt: at, updatedAt: at, turns: 2 },
      turns: [
        { role: "user", text: "Which venues did we like?", model: null, ms: null, tools: null, proposals: null, error: false, stopped: false },
        { role: "assistant", text: "The boathouse and the old mill.", model: "llama3.1:8b", ms: 800, tools: null, proposals: null, error: false, stopped: false },
      ],
    });
    // What the remember tool keeps, written the way it writes.
    const store = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
    const wrote = spawnSync("sqlite3", [store], {
      input: `INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at)
              VALUES ('mem-oat', '${account.replaceAll("'", "''")}', 'you', 'you/oat-milk', 'Takes oat milk', '${at}', '${at}');
              INSERT INTO memory_decisions (entry_id, state, source, detail, quote, at)
              VALUES ('mem-oat', 'stated', 'person', 'Oat milk in everything', 'oat milk, always', '${at}');`,
      encoding: "utf8",
    });
    assert.equal(wrote.status, 0, wrote.stderr);

    await connectFromThePage(page, mail, "bob", "sales@acme.example");
    await readOnce(call, "sales@acme.example");
    assert.equal((await call("index_identity")).account, account, "the founder's account stays where their things are");
    await fresh.reload();

    // Each of them, in its own view, drawn inside the window at both sizes; in the narrow window
    // Chat keeps its conversations behind a button of their own.
    const shownInView = async (rail, text, name, narrowOpen = null) => {
      await railEntry(page, rail).click();
      for (const size of sizes) {
        await page.setViewportSize(size);
        const item = page.locator("main, .content").getByText(text, { exact: true }).first();
        await item.waitFor({ state: "attached", timeout: 30000 });
        if (!(await item.isVisible()) && narrowOpen) await narrowOpen();
        await item.waitFor({ state: "visible", timeout: 10000 });
        assert.deepEqual(
          await item.evaluate((el) => {
            const box = el.getBoundingClientRect();
            return box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight ? [] : [`outside: ${JSON.stringify(box)}`];
          }),
          [],
          `${text} at ${size.width}x${size.height}`,
        );
        await shot(page, `firsthour-second-mailbox-${name}`, size);
      }
      await page.setViewportSize(sizes[0]);
    };
    await shownInView("Agents", "Scout", "agents");
    await shownInView("Quests", quest.title, "quests");
    await shownInView("Chat", "Venues for the offsite", "chat", () => page.getByRole("button", { name: "Conversations", exact: true }).click());
    await shownInView("Memory", "Takes oat milk", "memory");
  });
});
