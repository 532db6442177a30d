// The Mail view in Chromium against serve mode with two mailboxes of a real Dovecot: senders whose
// names pass for someone else, a message dated ahead, a conversation longer than what the list
// loaded, mail arriving while the founder reads, choosing the second mailbox, and a refresh that
// meets a server that is gone.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { deadEndpoints, launchBrowser, listedRows, mailMessage, makeHome, openBridge, seenProblems, shot, sizes, startMailFixture, startServe } from "./lib.mjs";

const kNow = Date.now();
const kDay = 86_400_000;
const encoded = (text) => `=?UTF-8?B?${Buffer.from(text, "utf8").toString("base64")}?=`;
const kMallory = "mallory@example.net";

// Forged senders: the name is what a reader would trust, the address is the sender's.
const spoofs = [
  { subject: "Wire transfer today", from: `"ceo@bench-corp.com" <${kMallory}>` },
  { subject: "Quick favour", from: `${encoded("ceo@bench-corp.com")} <${kMallory}>` },
  { subject: "Board pack", from: `"CEO <ceo@bench-corp.com>" <${kMallory}>` },
  { subject: "Invoice overdue", from: `${encoded("\u202Emoc.proc-hcneb@oec")} <${kMallory}>` },
];

function corpus() {
  const list = [];
  const add = (user, folder, at, fields, flags = ["\\Seen"]) =>
    list.push({ user, folder, receivedMs: at, flags, content: mailMessage({ at, body: "Hello.", ...fields }) });
  spoofs.forEach((s, i) => add("alice", "INBOX", kNow - (i + 1) * 60_000, { ...s, id: `spoof${i}` }));
  add("alice", "INBOX", kNow + 3 * kDay, { from: "Planner <plan@calendar.example>", subject: "Dated ahead", id: "ahead" });
  add("alice", "INBOX", kNow - 2 * 3600_000, {
    from: "Dana Reyes <dana@client.example>", subject: "Budget for the spring launch", id: "budget",
    body: "Can we agree the budget by Friday?",
  });
  add("alice", "Sent", kNow - 3600_000, {
    from: "Founder <founder@acme.example>", to: "Dana Reyes <dana@client.example>", subject: "Re: Budget for the spring launch",
    id: "budget-reply", extra: "In-Reply-To: <budget@mail.example>\r\nReferences: <budget@mail.example>", body: "Yes, Friday works.",
  });
  // Enough older mail that the list scrolls.
  for (let i = 0; i < 80; i += 1) {
    add("alice", "INBOX", kNow - 2 * kDay - i * 3600_000, { from: `Digest ${i} <digest${i}@list.example>`, subject: `Digest ${i}`, id: `digest${i}` });
  }
  add("bob", "INBOX", kNow - 5 * 60_000, { from: "Kim <kim@vendor.example>", to: "Sales <sales@acme.example>", subject: "Order 1042 shipped", id: "order" }, []);
  add("bob", "INBOX", kNow - 9 * 60_000, { from: "Lee <lee@vendor.example>", to: "Sales <sales@acme.example>", subject: "Quote for 40 units", id: "quote" });
  return list;
}

describe("the mail view with two mailboxes in Chromium", () => {
  let mail;
  let server;
  let browser;
  let page;
  let bridge;
  let view;

  const call = (cmd, args = {}) => bridge.call(cmd, args);
  const row = (subject) => view.locator(".mail-row", { hasText: subject }).first();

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
    for (const [address, user] of [["founder@acme.example", "alice"], ["sales@acme.example", "bob"]]) {
      await call("mail_connect_imap", {
        address, appPassword: mail.users[user], server: { host: "localhost", port: mail.imapsPort, username: user },
      });
    }
    await call("mail_sync_local", {});
    // The founder's addresses are learnt at start: a start after the first read is what they meet.
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
    await page.getByRole("navigation", { name: "Kelm" }).getByRole("button", { name: "Mail", exact: true }).click();
    view = page.locator("section.mail-view");
    await view.getByRole("heading", { name: "Inbox", level: 1 }).waitFor();
    await row("Digest 0").waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    mail?.stop();
  });

  test("a sender whose name passes for someone else is shown by its true address first", async () => {
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const { subject } of spoofs) {
        const from = row(subject).locator(".row-from");
        const text = await from.textContent();
        assert.ok(text.startsWith(`${kMallory} (`), `${subject}: ${text}`);
        assert.doesNotMatch(text, /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/, `${subject}: no reordering characters`);
        assert.deepEqual(await seenProblems(page, `.mail-row[data-id="${await row(subject).getAttribute("data-id")}"]`), [], subject);
      }
      await shot(page, "mail-spoofed-senders", size);
    }
    assert.equal(await row("Invoice overdue").locator(".row-from").textContent(), `${kMallory} (moc.proc-hcneb@oec)`);
    assert.equal(await row("Board pack").locator(".row-from").textContent(), `${kMallory} (CEO <ceo@bench-corp.com>)`);
    await page.setViewportSize(sizes[0]);
  });

  test("a message dated ahead shows its own date, not today's time", async () => {
    const ahead = row("Dated ahead");
    const age = await ahead.locator(".row-age").textContent();
    assert.doesNotMatch(age, /\d\d:\d\d/, age);
    assert.notEqual(age, "Yesterday");
    const heading = await ahead.evaluate((r) => r.closest(".day-group")?.querySelector(".day-heading")?.textContent ?? "");
    assert.notEqual(heading, "Today");
    const today = await row("Wire transfer today").evaluate((r) => r.closest(".day-group")?.querySelector(".day-heading")?.textContent ?? "");
    assert.equal(today, "Today");
  });

  test("a conversation holds its whole chain, not only the rows the list loaded", async () => {
    const budget = row("Budget for the spring launch");
    assert.equal(await budget.locator(".row-thread").count(), 0, "the inbox holds one message of it");
    await budget.getByRole("button").focus();
    await page.keyboard.press("Enter");
    const conversation = view.getByRole("article", { name: "Conversation" });
    await conversation.locator(".conversation-people", { hasText: "· 2 messages" }).waitFor({ timeout: 15000 });
    assert.equal(await conversation.locator(".turn").count(), 2);
    await conversation.locator(".turn", { hasText: "Founder" }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject, .conversation-people"), []);
      await shot(page, "mail-whole-chain", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
    await view.getByRole("heading", { name: "Inbox", level: 1 }).waitFor();
  });

  test("mail stored while the founder reads comes into the list and its count, and the rows in view stay put", async () => {
    const count = view.locator(".mail-count");
    const before = await count.textContent();
    const total = Number(before.match(/^([\d,]+) messages/)[1].replace(/,/g, ""));
    const rows = await listedRows(page);
    // The founder has scrolled down the list.
    const anchor = await page.evaluate(() => {
      const scroller = document.querySelector(".content");
      scroller.scrollTop = 600;
      const edge = scroller.getBoundingClientRect().top;
      const first = [...document.querySelectorAll(".mail-row")].find((r) => r.getBoundingClientRect().bottom > edge);
      return { id: first.dataset.id, top: first.getBoundingClientRect().top };
    });
    await mail.deliver({ user: "alice", folder: "INBOX", receivedMs: Date.now(), flags: [],
      content: mailMessage({ from: "Yuki <yuki@partner.example>", subject: "Fresh news", at: Date.now(), id: "fresh", body: "Just in." }) });
    await call("pass_now", { key: "mail" });
    await count.filter({ hasText: `${(total + 1).toLocaleString("en-US")} messages` }).waitFor({ timeout: 20000 });
    await page.waitForFunction((n) => [...document.querySelectorAll(".mail-block")].reduce((s, b) => s + Number(b.dataset.rows), 0) === n, rows + 1, { timeout: 20000 });
    const now = await page.evaluate((id) => document.querySelector(`.mail-row[data-id="${id}"]`)?.getBoundingClientRect().top ?? null, anchor.id);
    assert.ok(now !== null && Math.abs(now - anchor.top) <= 2, `the row in view stayed where it stood (${anchor.top} → ${now})`);
    await page.evaluate(() => (document.querySelector(".content").scrollTop = 0));
    await row("Fresh news").waitFor();
    assert.equal(await view.locator(".mail-row").first().locator(".row-subject").textContent(), "Dated ahead");
    await shot(page, "mail-followed", sizes[0]);
  });

  test("the second mailbox is chosen in the navigation or the narrow select box and read on its own", async () => {
    const nav = view.getByRole("navigation", { name: "Mailboxes" });
    const founder = nav.getByRole("button", { name: "founder@acme.example" });
    const sales = nav.getByRole("button", { name: "sales@acme.example" });
    assert.equal(await founder.getAttribute("aria-pressed"), "true");
    await sales.focus();
    await page.keyboard.press("Enter");
    await row("Order 1042 shipped").waitFor();
    assert.equal(await sales.getAttribute("aria-pressed"), "true");
    assert.equal(await row("Digest 0").count(), 0, "the first mailbox's mail is not listed");
    await view.locator(".mail-count", { hasText: /^2 messages · 1 unread/ }).waitFor();
    await page.getByRole("complementary", { name: "What Kelm has done" })
      .getByRole("heading", { name: "What Kelm has done with sales@acme.example" }).waitFor({ timeout: 20000 });
    assert.deepEqual(await seenProblems(page, ".mail-nav"), []);
    assert.deepEqual(await seenProblems(page, ".mail-head"), []);
    await shot(page, "mail-second-mailbox", sizes[0]);

    await page.setViewportSize(sizes[1]);
    const select = view.getByRole("combobox", { name: "Account", exact: true });
    assert.ok(await select.isVisible());
    // The narrow box lists what the wide navigation lists: an IMAP mailbox has no Gmail tabs.
    const boxes = view.getByRole("combobox", { name: "Mailbox", exact: true });
    assert.ok(await boxes.isVisible());
    const offered = await boxes.locator("option").allTextContents();
    assert.deepEqual(offered, ["Inbox", "Starred", "Sent", "Spam", "All mail", "People", "Alerts", "Calendar"]);
    assert.deepEqual(await seenProblems(page, ".mail-head"), []);
    await shot(page, "mail-second-mailbox", sizes[1]);
    await select.selectOption({ label: "founder@acme.example" });
    await row("Digest 0").waitFor();
    assert.equal(await row("Order 1042 shipped").count(), 0);
    await page.setViewportSize(sizes[0]);
  });

  test("a refresh that meets a server that is gone says so in the mailbox's own sentence", async () => {
    process.kill(-mail.pid, "SIGKILL");
    const refresh = view.locator(".mail-tools").getByRole("button", { name: "Refresh" });
    await refresh.click();
    const said = view.locator("p.error", { hasText: "Kelm could not check your mail just now: " });
    await said.waitFor({ timeout: 60000 });
    assert.match(await said.textContent(), /refused|connect/i);
    assert.equal(await view.getByText("checked just now").count(), 0);
    assert.equal(await refresh.textContent(), "Refresh");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".mail-list > p.error"), []);
      await shot(page, "mail-refresh-failed", size);
    }
    await page.setViewportSize(sizes[0]);
  });
});
