// Controls that must say what they do, in Chromium at both window sizes, against serve mode in
// local-only mode with two mailboxes of a real Dovecot: the palette opened again after Escape,
// buttons that are off saying why, the Disconnect confirmation's layout, mailbox addresses broken
// only where a reader would break them, and a search that found nothing in one mailbox pointing at
// the other.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { deadEndpoints, launchBrowser, mailMessage, makeHome, openBridge, seenProblems, shot, sizes, startMailFixture, startServe } from "./lib.mjs";

const kNow = Date.now();
const kFounder = "founder@acme.example";
// Long enough that the mail navigation's column must break it.
const kSales = "accounts.receivable@northwind-trading.example";

function corpus() {
  const list = [];
  const add = (user, at, fields) => list.push({ user, folder: "INBOX", receivedMs: at, flags: ["\\Seen"], content: mailMessage({ at, body: "Hello.", ...fields }) });
  add("alice", kNow - 60_000, { from: "Dana Reyes <dana@client.example>", subject: "Budget for the spring launch", id: "budget" });
  add("alice", kNow - 120_000, { from: "Lee <lee@vendor.example>", subject: "Lunch on Thursday", id: "lunch" });
  // The newest mail of all, and marketing: it never leads the day.
  add("alice", kNow - 10_000, { from: "Shop <news@shop.example>", subject: "Last chance: 20% off everything", id: "sale" });
  add("bob", kNow - 5 * 60_000, { from: "Kim <kim@vendor.example>", to: `Sales <${kSales}>`, subject: "Quote for 40 units", id: "quote" });
  return list;
}

const focusInside = (page, selector) =>
  page.evaluate((s) => Boolean(document.activeElement && document.querySelector(s)?.contains(document.activeElement)), selector);

describe("controls that say what they do", () => {
  let mail;
  let server;
  let browser;
  let page;
  let bridge;

  const call = (cmd, args = {}) => bridge.call(cmd, args);
  const nav = (name) => page.getByRole("navigation", { name: "Kelm" }).getByRole("button", { name, exact: true });

  before(async () => {
    const root = makeHome();
    mail = await startMailFixture(root, corpus());
    const endpoints = deadEndpoints(root);
    writeFileSync(endpoints, JSON.stringify({ ...JSON.parse(readFileSync(endpoints, "utf8")), imap_ca: mail.certificate }));
    server = await startServe({ root, extraEnv: { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(sizes[0]);
    await page.goto(server.address);
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
    for (const [address, user] of [[kFounder, "alice"], [kSales, "bob"]]) {
      await call("mail_connect_imap", { address, appPassword: mail.users[user], server: { host: "localhost", port: mail.imapsPort, username: user } });
    }
    await call("mail_sync_local", {});
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    mail?.stop();
  });

  for (const size of sizes) {
    test(`the palette opens empty after Escape, so new typing is all there is at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      const search = page.getByRole("textbox", { name: "Search commands" });
      await page.keyboard.press("Control+k");
      await search.waitFor();
      await page.keyboard.type("mai");
      assert.equal(await search.inputValue(), "mai");
      await page.keyboard.press("Escape");
      await search.waitFor({ state: "detached" });
      await page.keyboard.press("Control+k");
      await search.waitFor();
      assert.ok(await search.evaluate((e) => e === document.activeElement), "the field has the focus");
      assert.equal(await search.inputValue(), "", "nothing is left from the last opening");
      await page.keyboard.type("Set");
      assert.equal(await search.inputValue(), "Set");
      assert.ok((await page.locator(".palette-entry").count()) > 0, "what was typed now finds entries");
      assert.deepEqual(await seenProblems(page, ".palette-search"), []);
      await shot(page, "controls-palette-reopened", size);
      await page.keyboard.press("Escape");
      await search.waitFor({ state: "detached" });
    });
  }

  test("Catch up and Read everything say why they are off, next to them, at both sizes", async () => {
    await page.locator(".rail-foot button", { hasText: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.locator(".sheet-rail button", { hasText: "Your data" }).click();
    await settings.locator(".data-figures").waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const name of ["Catch up", "Read everything"]) {
        const button = settings.getByRole("button", { name, exact: true });
        assert.equal(await button.isDisabled(), true, name);
        const why = await button.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null);
        assert.match(why ?? "", /^Catch up and Read everything read the mail of a Kelm account, and this Kelm runs without one\./, name);
      }
      const reason = settings.getByText(/^Catch up and Read everything read the mail/);
      await reason.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, '[role=dialog] .inline-form, [role=dialog] p[id]'), []);
      assert.equal(await settings.getByText(/Kelm’s servers/).count(), 0, "no servers are named in local-only mode");
      await shot(page, "controls-your-data", size);
    }
    await page.setViewportSize(sizes[0]);
    await settings.getByRole("button", { name: "Close" }).click();
  });

  test("the Disconnect confirmation puts its two answers together, apart from the box about the mail", async () => {
    await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.getByRole("button", { name: "Mail", exact: true }).click();
    const list = sheet.getByRole("list", { name: "Connected mailboxes" });
    await list.getByRole("button", { name: "Disconnect", exact: true }).first().click();
    const confirm = list.getByRole("group", { name: `Disconnect ${kFounder}` });
    await confirm.waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await confirm.scrollIntoViewIfNeeded();
      const box = await confirm.locator("label", { hasText: "Also delete its mail from this computer" }).boundingBox();
      const keep = await confirm.getByRole("button", { name: "Keep it" }).boundingBox();
      const go = await confirm.getByRole("button", { name: "Disconnect this mailbox" }).boundingBox();
      assert.ok(keep.y >= box.y + box.height - 0.5, `"Keep it" (from ${keep.y}) stands below the box (to ${box.y + box.height})`);
      assert.ok(go.y >= box.y + box.height - 0.5, "the Disconnect answer stands below the box too");
      assert.ok(Math.abs(keep.y - go.y) < 1, "the two answers share a line");
      assert.ok(keep.x + keep.width <= go.x, "Keep it comes first, then Disconnect this mailbox");
      assert.deepEqual(await seenProblems(page, ".account .confirm"), []);
      await shot(page, "controls-disconnect", size);
    }
    await page.setViewportSize(sizes[0]);
    // The keyboard reaches both answers from the box.
    await confirm.getByRole("checkbox").focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep it");
    await page.keyboard.press("Enter");
    await confirm.waitFor({ state: "detached" });
    assert.equal((await call("mail_accounts")).length, 2, "keeping it disconnected nothing");
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Disconnect", "the focus is back on the row's Disconnect");
    assert.ok(await focusInside(page, '[role="dialog"]'));
    await sheet.getByRole("button", { name: "Close" }).click();
  });

  test("mailbox addresses in the mail navigation break only after the @ or before a dot at 1280x860", async () => {
    await page.setViewportSize(sizes[0]);
    await nav("Mail").click();
    const view = page.locator("section.mail-view");
    const labels = view.getByRole("navigation", { name: "Mailboxes" }).locator(".nav-account .nav-label");
    await labels.first().waitFor();
    const lines = await labels.evaluateAll((spans) =>
      spans.map((span) => {
        // The top of every character, read off one range per character of the label's text.
        const text = span.textContent;
        const walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
        const tops = [];
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          for (let i = 0; i < node.textContent.length; i += 1) {
            const range = document.createRange();
            range.setStart(node, i);
            range.setEnd(node, i + 1);
            tops.push(Math.round(range.getBoundingClientRect().top));
          }
        }
        const starts = [];
        for (let i = 1; i < tops.length; i += 1) if (tops[i] > tops[i - 1]) starts.push(i);
        return { text, starts };
      }),
    );
    assert.deepEqual(lines.map((l) => l.text).sort(), [kSales, kFounder].sort());
    const long = lines.find((l) => l.text === kSales);
    assert.ok(long.starts.length > 0, "the long address needs more than one line in the column");
    for (const { text, starts } of lines) {
      for (const at of starts) {
        assert.ok(text[at - 1] === "@" || text[at] === ".", `${text} breaks at “${text.slice(0, at)}|${text.slice(at)}”`);
      }
    }
    assert.deepEqual(await seenProblems(page, ".mail-nav"), []);
    await shot(page, "controls-mail-addresses", sizes[0]);
  });

  test("The day leads with conversations, never marketing, and Chat without a folder misses only the documents", async () => {
    const sale = await call("index_mailbox", { limit: 50, filter: { noiseClass: "marketing" } });
    assert.deepEqual(sale.map((r) => r.subject), ["Last chance: 20% off everything"], "the sale is stored as marketing");
    await nav("The day").click();
    const day = page.locator("section.day-view");
    const spine = day.locator(".spine-item");
    await spine.filter({ hasText: "Budget for the spring launch" }).waitFor({ timeout: 20000 });
    assert.equal(await spine.filter({ hasText: "Last chance" }).count(), 0, "the newest mail, marketing, is not on the day line");
    assert.doesNotMatch(await day.innerText(), /`/, "no code marks reach the page");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, "section.day-view .day-line"), []);
      await shot(page, "controls-day", size);
    }
    await page.setViewportSize(sizes[0]);
    await nav("Chat").click();
    const side = page.getByText("No folder attached. Kelm cannot read your documents here, and will say so rather than guess.");
    await side.waitFor({ timeout: 20000 });
    assert.equal(await page.getByText(/cannot (see|read) your mail/).count(), 0);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await shot(page, "controls-chat", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("a search that finds nothing in one mailbox says which other mailbox has the word, and goes there", async () => {
    await page.setViewportSize(sizes[0]);
    await nav("Mail").click();
    const view = page.locator("section.mail-view");
    await view.getByRole("navigation", { name: "Mailboxes" }).getByRole("button", { name: kFounder }).click();
    await view.locator(".mail-row", { hasText: "Budget for the spring launch" }).waitFor();
    const field = view.getByRole("searchbox", { name: "Search every message on this machine" });
    await field.fill("quote");
    await field.press("Enter");
    const hint = view.locator(".mail-elsewhere");
    await hint.waitFor({ timeout: 20000 });
    assert.equal(await hint.locator("p").textContent(), `Nothing in this mailbox matches “quote”, but ${kSales} has 1 message with it.`);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".mail-elsewhere"), []);
      await shot(page, "controls-search-elsewhere", size);
    }
    await page.setViewportSize(sizes[0]);
    const go = hint.getByRole("button", { name: `Show them in ${kSales}` });
    await go.focus();
    await page.keyboard.press("Enter");
    await view.locator(".mail-row", { hasText: "Quote for 40 units" }).waitFor({ timeout: 20000 });
    assert.equal(await hint.count(), 0, "the hint goes once the mail is shown");
    assert.equal(await view.getByRole("navigation", { name: "Mailboxes" }).getByRole("button", { name: kSales }).getAttribute("aria-pressed"), "true");
  });
});
