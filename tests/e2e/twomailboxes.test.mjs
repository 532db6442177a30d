// Two mailboxes connected from the page, in Chromium against kelm --serve in a fresh home, with a
// private Dovecot and a local model stand-in that answers at once: the second mailbox, connected
// after the first was read, is read too, and its ask reaches The day beside the first one's
// without a press of anything, in a window of either size.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { deadEndpoints, launchBrowser, mailMessage, makeHome, openBridge, seenProblems, shot, sizes, startLocalModel, startMailFixture, startServe, until, railEntry, connectFromThePage } from "./lib.mjs";

const kNow = Date.now();
const kMinute = 60_000;
const kFirstAsk = "Could you send me the signed contract by Friday?";
const kSecondAsk = "Could you approve the March retainer invoice by Monday?";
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
    body: `Hello,\r\n\r\nThe retainer for March is ready and attached to our portal as usual, with the hours broken down by week.\r\n${kSecondAsk} Our accounts team closes the month on Tuesday and needs your sign-off before then, otherwise the payment slips to April.\r\n\r\nThanks,\r\nKim`,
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
});
