// Two mailboxes connected from the page, in Chromium against kelm --serve in a fresh home, with a
// private Dovecot and a local model stand-in that answers at once: the second mailbox, connected
// after the first was read, is read too, and its ask reaches The day beside the first one's
// without a press of anything, in a window of either size. A search in one mailbox names what the
// other holds, and the second mailbox disconnected with its mail kept and connected again is the
// same mailbox: its mail is not stored twice and the founder's ruling on its ask stands.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { deadEndpoints, launchBrowser, mailMessage, makeHome, openBridge, seenProblems, shot, sizes, startLocalModel, startMailFixture, startServe, until, railEntry, connectFromThePage } from "./lib.mjs";

const kNow = Date.now();
const kMinute = 60_000;
const kFirstAsk = "Could you send me the signed contract by Friday?";
const kSecondAsk = "Could you approve the March retainer invoice by Monday?";
const kThirdAsk = "Could you book the venue for the offsite by Thursday?";
// Older mail beside the ask in the first mailbox, none of it owed.
const kFiller = 30;

function corpus() {
  const list = [];
  const add = (user, at, content) => list.push({ user, folder: "INBOX", receivedMs: at, flags: [], content });
  const contractAt = kNow - 3 * 24 * 60 * kMinute;
  add("alice", contractAt, mailMessage({
    from: "Ann Lee <ann@client.example>", subject: "Contract", at: contractAt, id: "contract",
    body: `Hi,\r\n\r\nThanks for the call this morning, it was good to go through the open points with the whole team and settle the last clauses.\r\n${kFirstAsk} Legal wants to file it before the board meets next week, and the finance people need a copy for their records.\r\n\r\nBest,\r\nAnn`,
  }));
  for (let i = 0; i < kFiller; i += 1) {
    const at = contractAt - (60 + i) * kMinute;
    add("alice", at, mailMessage({ from: `Pat ${i} <pat${i}@partner.example>`, subject: `Notes ${i}`, at, id: `notes${i}`, body: `Here are my notes from meeting ${i}; nothing for you to do, just for the record of what we went through together.` }));
  }
  const invoiceAt = kNow - 2 * kMinute;
  add("bob", invoiceAt, mailMessage({
    from: "Kim Park <kim@vendor.example>", to: "Sales <sales@acme.example>", subject: "March retainer", at: invoiceAt, id: "invoice",
    body: `Hello,\r\n\r\nThe retainer for March is ready and attached to our portal as usual, with the hours broken down by week as our contract says.\r\n${kSecondAsk} Our accounts team closes the month on Tuesday and needs your sign-off before then, otherwise the payment slips to April.\r\n\r\nThanks,\r\nKim`,
  }));
  const venueAt = kNow - 5 * kMinute;
  add("bob", venueAt, mailMessage({
    from: "Lee Wong <lee@events.example>", to: "Sales <sales@acme.example>", subject: "Offsite", at: venueAt, id: "venue",
    body: `Hi,\r\n\r\nThe team voted for the lake house, and the dates in May still work for everyone who answered the poll last week.\r\n${kThirdAsk} The owners hold it for us until Friday morning and then let it go to the next booking.\r\n\r\nCheers,\r\nLee`,
  }));
  return list;
}




describe("two mailboxes connected from the page, with a local model that answers at once", () => {
  let mail;
  let server;
  let browser;
  let page;
  let bridge;
  let ollama;
  const call = (cmd, args = {}) => bridge.call(cmd, args);

  before(async () => {
    const root = makeHome();
    // Each conversation's reading finds its own ask (the message is found by its quote); any
    // summary is three plain lines.
    const ask = (action, owedBy, quote) => JSON.stringify([{ action, owedBy, quote, messageId: "x", confidence: 0.9 }]);
    ollama = await startLocalModel(root, {
      chat: [
        { marker: "You summarise one email conversation", content: "About: a conversation.\nStanding: it goes on.\nWaiting on: nobody" },
        { marker: "March retainer invoice", last: true, content: ask("Approve Kim's March retainer invoice", "sales@acme.example", kSecondAsk) },
        { marker: "book the venue for the offsite", last: true, content: ask("Book the lake house for the offsite", "sales@acme.example", kThirdAsk) },
        { marker: "signed contract by Friday", last: true, content: ask("Send Ann the signed contract", "founder@acme.example", kFirstAsk) },
      ],
    });
    mail = await startMailFixture(root, corpus());
    const endpoints = deadEndpoints(root);
    writeFileSync(endpoints, JSON.stringify({ ...JSON.parse(readFileSync(endpoints, "utf8")), imap_ca: mail.certificate }));
    server = await startServe({ root, extraEnv: { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus, OLLAMA_HOST: ollama.url } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(sizes[0]);
    await page.goto(server.address);
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    mail?.stop();
    await ollama?.stop();
  });

  const asked = (text) => page.locator("section.day-view .spine-item", { has: page.locator(".spine-mark", { hasText: "asked" }), hasText: text });

  test("the second mailbox's ask reaches The day beside the first one's, with no press of anything", async () => {
    await connectFromThePage(page, mail, "alice", "founder@acme.example");
    // Set up counts the mailbox as soon as the sheet that connected it closed, with no reload.
    await railEntry(page, "Set up").click();
    const mailStep = page.locator(".setup-step", { has: page.getByRole("heading", { name: "A mailbox on this machine" }) });
    await mailStep.getByText("1 connected. Bodies are indexed here and stay here.").waitFor();
    assert.equal(await mailStep.getByRole("img", { name: "Done" }).count(), 1);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await mailStep.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, ".setup-step.setup-done"), []);
      await shot(page, "setup-mailbox-counted", size);
    }
    await page.setViewportSize(sizes[0]);
    await railEntry(page, "The day").click();
    await asked("Send Ann the signed contract").waitFor({ timeout: 150000 });
    await until(async () => (await call("mail_accounts")).some((m) => m.address === "founder@acme.example" && m.lastSyncAt !== null), "the first read of the first mailbox");

    const pressed = await connectFromThePage(page, mail, "bob", "sales@acme.example");
    await railEntry(page, "The day").click();
    const second = asked("Approve Kim's March retainer invoice");
    await second.waitFor({ timeout: 240000 });
    console.log(`the second mailbox's first obligation on The day ${((Date.now() - pressed) / 60000).toFixed(2)} min after Connect mailbox`);
    assert.match(await second.innerText(), /your move/);

    // The second mailbox's own figures: all of its conversations with text were read.
    const accounts = await call("mail_accounts");
    const bob = accounts.find((m) => m.address === "sales@acme.example");
    assert.ok(bob, JSON.stringify(accounts));
    const progress = await until(async () => {
      const p = await call("mail_progress", { account: bob.id });
      return p.read.total > 0 && p.read.done === p.read.total ? p : null;
    }, "the second mailbox read through");
    assert.equal(progress.address, "sales@acme.example");

    // After a reload both asks are still there, each inside the window at both sizes.
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
    await railEntry(page, "The day").click();
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const text of ["Approve Kim's March retainer invoice", "Send Ann the signed contract"]) {
        const item = asked(text);
        await item.waitFor({ timeout: 30000 });
        await item.scrollIntoViewIfNeeded();
        assert.deepEqual(
          await item.evaluate((el) => {
            const box = el.getBoundingClientRect();
            return box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight ? [] : [`outside: ${JSON.stringify(box)}`];
          }),
          [],
          `${text} at ${size.width}x${size.height}`,
        );
      }
      assert.deepEqual(await seenProblems(page, "section.day-view .spine"), []);
      await shot(page, "twomailboxes-day", size);
    }
    await page.setViewportSize(sizes[0]);

    // From the keyboard, the second mailbox's ask opens the ledger, which lists both asks.
    const open = asked("Approve Kim's March retainer invoice").getByRole("button", { name: "Open" });
    await open.focus();
    assert.equal(await open.evaluate((el) => el === document.activeElement && el.matches(":focus-visible, :focus")), true);
    await page.keyboard.press("Enter");
    const ledger = page.locator("section.suggested-view");
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const text of ["Approve Kim's March retainer invoice", "Send Ann the signed contract"]) {
        const row = ledger.locator(".ledger-action", { hasText: text });
        await row.waitFor({ timeout: 30000 });
        await row.scrollIntoViewIfNeeded();
        assert.ok(await row.isVisible(), `${text} in the ledger at ${size.width}x${size.height}`);
      }
      await shot(page, "twomailboxes-ledger", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  // Whatever lies inside the window at the current size, unclipped.
  const inView = (locator) =>
    locator.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
    });
  const openMail = async () => {
    await railEntry(page, "Mail").click();
    const view = page.locator("section.mail-view");
    await view.locator(".mail-row").first().waitFor({ timeout: 30000 });
    return view;
  };

  test("a search in one mailbox names the other mailbox's matches, also from the palette", async () => {
    const view = await openMail();
    const box = view.getByRole("searchbox", { name: "Search every message on this machine" });
    await box.fill("contract");
    await box.press("Enter");
    const elsewhere = view.locator(".mail-elsewhere", { hasText: "Not only this mailbox: sales@acme.example has 1 message with “contract” too." });
    await elsewhere.waitFor({ timeout: 30000 });
    await view.locator(".mail-row", { hasText: "Contract" }).first().waitFor();
    await view.locator(".end-line", { hasText: "That’s everything that matches in this mailbox." }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.evaluate(() => (document.querySelector(".content").scrollTop = 0));
      assert.ok(await inView(elsewhere), `the other mailbox's matches are said inside the window at ${size.width}x${size.height}`);
      assert.deepEqual(await seenProblems(page, ".mail-elsewhere"), []);
      await shot(page, "twomailboxes-search-elsewhere", size);
    }
    await page.setViewportSize(sizes[0]);
    const show = elsewhere.getByRole("button", { name: "Show them in sales@acme.example" });
    await show.focus();
    await page.keyboard.press("Enter");
    await view.locator(".mail-row", { hasText: "March retainer" }).waitFor({ timeout: 30000 });

    // The palette finds in the mail what it holds no entry for.
    await page.keyboard.press("Control+k");
    const search = page.getByRole("textbox", { name: "Search commands" });
    await search.waitFor();
    await page.keyboard.type("Ann Lee");
    const entry = page.locator(".palette-entry.cursor", { hasText: "Search mail for “Ann Lee”" });
    await entry.waitFor();
    assert.deepEqual(await seenProblems(page, ".palette-entry.cursor"), []);
    await page.keyboard.press("Enter");
    await search.waitFor({ state: "detached" });
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    assert.equal(await view.getByRole("searchbox", { name: "Search every message on this machine" }).inputValue(), "Ann Lee");
    // The mailbox shown is still the second one, which has none of Ann's mail: it says where it is.
    const where = view.locator(".mail-elsewhere", { hasText: "Nothing in this mailbox matches “Ann Lee”, but founder@acme.example has 1 message with it." });
    await where.waitFor({ timeout: 30000 });
    await where.getByRole("button", { name: "Show them in founder@acme.example" }).click();
    await view.locator(".mail-row", { hasText: "Contract" }).first().waitFor({ timeout: 30000 });
    await view.locator(".mail-count", { hasText: /^1 match for “Ann Lee”/ }).waitFor();
    await box.fill("");
    await box.press("Enter");
  });

  test("an ask ruled done, its mailbox disconnected keeping its mail and connected again: still done, nothing stored twice", async () => {
    const invoice = "Approve Kim's March retainer invoice";
    const before = await call("mail_accounts");
    const sales = before.find((m) => m.address === "sales@acme.example");
    const stored = (await call("index_stats")).messages;

    // The day's Open lands on the ask itself in Suggested, focused and inside the window.
    await railEntry(page, "The day").click();
    await asked("Book the lake house for the offsite").waitFor({ timeout: 120000 });
    const open = asked(invoice).getByRole("button", { name: "Open" });
    await open.waitFor({ timeout: 30000 });
    await open.focus();
    await page.keyboard.press("Enter");
    const ledger = page.locator("section.suggested-view");
    const entry = ledger.locator(".ledger-entry", { hasText: invoice });
    await page.waitForFunction((text) => document.activeElement?.closest(".ledger-entry")?.textContent.includes(text), invoice, { timeout: 30000 });
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.ok(await inView(entry.locator(".ledger-claim")), `the ask is in view at ${size.width}x${size.height}`);
      await shot(page, "twomailboxes-open-lands-on-ask", size);
    }
    await page.setViewportSize(sizes[0]);
    await entry.getByRole("button", { name: "Done" }).click();
    await ledger.getByText("Marked done.").waitFor({ timeout: 30000 });

    // Disconnect › keep its mail.
    await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.getByRole("button", { name: "Mail", exact: true }).click();
    const list = sheet.getByRole("list", { name: "Connected mailboxes" });
    await list.locator(".account", { hasText: "sales@acme.example" }).getByRole("button", { name: "Disconnect" }).click();
    const confirm = sheet.getByRole("group", { name: "Disconnect sales@acme.example" });
    assert.equal(await confirm.getByRole("checkbox").isChecked(), false);
    await confirm.getByRole("button", { name: "Disconnect this mailbox" }).click();
    await list.getByText("sales@acme.example").waitFor({ state: "detached", timeout: 30000 });
    await sheet.getByRole("button", { name: "Close" }).click();
    await sheet.waitFor({ state: "detached" });

    // The disconnected mailbox's open ask leaves Suggested (its list and its count) as it leaves
    // The day; the other mailbox's stays in both.
    const venue = "Book the lake house for the offsite";
    const suggestedCount = () => railEntry(page, "Suggested").locator(".nav-count");
    await ledger.getByRole("button", { name: /^Your move/ }).click();
    await ledger.locator(".ledger-entry", { hasText: "Send Ann the signed contract" }).waitFor({ timeout: 30000 });
    await ledger.locator(".ledger-entry", { hasText: venue }).waitFor({ state: "detached", timeout: 30000 });
    await suggestedCount().filter({ hasText: /^1$/ }).waitFor({ timeout: 30000 });
    await railEntry(page, "The day").click();
    await asked("Send Ann the signed contract").waitFor({ timeout: 30000 });
    assert.equal(await asked(venue).count(), 0, "The day leaves it out too");

    await connectFromThePage(page, mail, "bob", "sales@acme.example");
    const after = await call("mail_accounts");
    assert.deepEqual(after.map((m) => m.id).sort(), before.map((m) => m.id).sort(), "the same mailboxes, under their own ids");
    // Its next reads find nothing new.
    await call("pass_now", { key: "mail" }).catch(() => null);
    await until(async () => (await call("mail_accounts")).find((m) => m.id === sales.id)?.lastSyncAt !== sales.lastSyncAt || null, "a read of the mailbox connected again");
    assert.equal((await call("index_stats")).messages, stored, "nothing stored twice");

    // The ask is still done: not the founder's move, and under Decided with the founder's ruling.
    await railEntry(page, "Suggested").click();
    await ledger.locator(".ledger-entries").waitFor();
    await ledger.getByRole("button", { name: /^Your move/ }).click();
    await ledger.locator(".ledger-entry", { hasText: "Send Ann the signed contract" }).waitFor({ timeout: 30000 });
    assert.equal(await ledger.locator(".ledger-entry", { hasText: invoice }).count(), 0, "not back as your move");
    await ledger.getByRole("button", { name: /^Decided/ }).click();
    const decided = ledger.locator(".ledger-entry", { hasText: invoice });
    await decided.waitFor({ timeout: 30000 });
    await decided.getByText("you marked this done").waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await decided.scrollIntoViewIfNeeded();
      assert.ok(await inView(decided), `the decided ask at ${size.width}x${size.height}`);
      await shot(page, "twomailboxes-reconnected-still-done", size);
    }
    await page.setViewportSize(sizes[0]);
    // The mailbox's open ask is back, in both places.
    await ledger.getByRole("button", { name: /^Your move/ }).click();
    await ledger.locator(".ledger-entry", { hasText: venue }).waitFor({ timeout: 30000 });
    await suggestedCount().filter({ hasText: /^2$/ }).waitFor({ timeout: 30000 });
    await railEntry(page, "The day").click();
    await asked(venue).waitFor({ timeout: 30000 });
    assert.equal(await asked(invoice).count(), 0, "The day does not offer the done ask again");
  });
});
