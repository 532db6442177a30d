// The mail pages in Chromium against serve mode, on a store filled from a real Dovecot read: the
// integrations sheet connects the mailbox through its IMAP form, the program reads it, and the Mail
// view, its conversations and the progress panel show what was read. Hostile mail is opened in its
// sealed frame while a server of the sender's records every request that reaches it.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { createServer } from "node:http";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deadEndpoints, launchBrowser, listedRows, mailMessage as message, makeHome, openBridge, screens, scrollThroughRows, seenProblems, sizes, startMailFixture as startFixture, startServe } from "./lib.mjs";

const shot = (page, name, size) => page.screenshot({ path: path.join(screens, `mail-${name}-${size.width}x${size.height}.png`) });

// The sender's server: every request it gets, by path.
function senderServer() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push(request.url);
    response.writeHead(200, { "content-type": request.url.endsWith(".gif") ? "image/gif" : "text/plain" });
    response.end(request.url.endsWith(".gif") ? Buffer.from("R0lGODlhAQABAAAAACw=", "base64") : "seen");
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })),
  );
}

const kNow = Date.now();
const startOfToday = new Date(new Date(kNow).setHours(0, 0, 0, 0)).getTime();
// Today, but never before this day's midnight however early the test runs.
const today = (minutes) => Math.max(kNow - minutes * 60_000, startOfToday + minutes * 1000);
const kDay = 86_400_000;

function hostile(evil) {
  return `<html><head>
<meta http-equiv="refresh" content="0;url=${evil}/refresh">
<base href="${evil}/based/">
<link rel="stylesheet" href="${evil}/link.css">
<style>@import url("${evil}/import.css"); .cover{position:fixed;inset:0} body{background:url("${evil}/bg.png")}</style>
</head><body>
<p id="words">Quarterly numbers attached, see below.</p>
<script>parent.document.title = "HACKED"; window.top.__hacked = 1; fetch("${evil}/script");</script>
<img src="nothing-here" onerror="window.top.__hacked = 2; new Image().src = '${evil}/onerror'">
<a id="js" href="javascript:window.top.__hacked = 3">a script link</a>
<a id="out" href="${evil}/outside?from=mail">the report</a>
<a id="relative" href="relative/page">relative</a>
<form action="${evil}/form" method="post"><input name="q" value="1"><button id="send" type="submit">Send</button></form>
<img src="${evil}/pixel.gif" width="1" height="1" alt="">
<iframe src="${evil}/frame"></iframe>
<div onclick="window.top.__hacked = 4" id="clicky">Click me</div>
</body></html>`;
}

function corpus(evil) {
  const list = [];
  const add = (folder, at, content, flags = ["\\Seen"]) => list.push({ folder, receivedMs: at, content, flags });
  add("INBOX", today(2), message({
    from: "Mallory <mallory@sender.example>", subject: "Quarterly numbers", at: today(2), id: "hostile",
    type: "text/html", body: hostile(evil),
  }), []);
  add("INBOX", today(5), message({
    from: "Dana Reyes <dana@client.example>", subject: "Budget for the spring launch", at: today(5), id: "budget",
    body: "Hello,\r\nCan we agree the budget for the launch by Friday?\r\nDana",
  }));
  add("Sent", today(4), message({
    from: "Founder <founder@acme.example>", to: "Dana Reyes <dana@client.example>", subject: "Re: Budget for the spring launch",
    at: today(4), id: "budget-reply", extra: "In-Reply-To: <budget@mail.example>\r\nReferences: <budget@mail.example>",
    body: "Yes, Friday works.",
  }));
  // A later sent message: every mail pass reads each folder's newest message again, so a reply that
  // were the newest of Sent would come back with the next pass after its conversation is deleted.
  add("Sent", today(3), message({
    from: "Founder <founder@acme.example>", to: "Yuki <yuki@partner.example>", subject: "Office hours",
    at: today(3), id: "office-hours", body: "Thursday at ten suits me.",
  }));
  add("INBOX", startOfToday - 2 * 3600_000, message({
    from: "Yuki <yuki@partner.example>", subject: "Yesterday's notes", at: startOfToday - 2 * 3600_000, id: "yesterday", body: "Notes.",
  }));
  add("INBOX", startOfToday - 3 * kDay + 3600_000, message({
    from: "Sam <sam@partner.example>", subject: "Earlier this week", at: startOfToday - 3 * kDay + 3600_000, id: "week", body: "Week.",
  }));
  // Enough older mail for more than one page, six hours apart from ten days back.
  for (let i = 0; i < 230; i += 1) {
    const at = startOfToday - 10 * kDay - i * 6 * 3600_000;
    add("INBOX", at, message({ from: `Newsletter ${i} <news${i}@list.example>`, subject: `Issue ${i}`, at, id: `old${i}`, body: `Issue ${i} text.` }));
  }
  return list;
}

describe("the mail pages in Chromium", () => {
  let evil;
  let mail;
  let server;
  let browser;
  let page;
  let bridge;
  let printed = "";
  const total = 236;

  // A command through a second bridge connection of the page itself.
  const call = (cmd, args = {}) => bridge.call(cmd, args, 30000);
  async function until(check, what, timeout = 90000) {
    const end = Date.now() + timeout;
    for (;;) {
      if (await check()) return;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  }

  before(async () => {
    evil = await senderServer();
    const root = makeHome();
    mail = await startFixture(root, corpus(evil.origin));
    const endpoints = deadEndpoints(root);
    const dead = JSON.parse(readFileSync(endpoints, "utf8"));
    writeFileSync(endpoints, JSON.stringify({ ...dead, imap_ca: mail.certificate }));
    server = await startServe({ root, extraEnv: { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus } });
    server.child.stderr.on("data", (chunk) => (printed += chunk));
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
    evil?.close();
  });

  test("the message route answers only this launch's page, and a message only by its id", async () => {
    const base = `${server.origin}/message`;
    const status = async (url, headers = {}) => (await fetch(url, { headers })).status;
    // What the page makes from the token for one document: its address never holds the token.
    const cap = (id, images, token = server.token) => createHmac("sha256", token).update(`${images}:${id}`).digest("hex");
    assert.equal(await status(`${base}?id=x&images=0`), 403, "no capability");
    assert.equal(await status(`${base}?id=x&images=0&cap=${cap("x", 0, "0".repeat(64))}`), 403, "one made from a wrong token");
    assert.equal(await status(`${base}?id=x&images=0&token=${server.token}`), 403, "the token itself");
    assert.equal(await status(`${base}?id=x&images=1&cap=${cap("x", 0)}`), 403, "another image choice's");
    assert.equal(await status(`${base}?id=x&cap=${cap("x", 0)}`, { origin: "http://evil.example" }), 403, "another origin");
    assert.equal(await status(`${base}?id=x&cap=${cap("x", 0)}`, { "sec-fetch-site": "cross-site" }), 403, "another site");
    assert.equal(await status(`${base}?cap=${cap("", 0)}`), 400, "no id");
    assert.equal(await status(`${base}?id=nobody&cap=${cap("nobody", 0)}`), 404, "an unknown id");
  });

  test("the integrations sheet connects the mailbox through its IMAP form", async () => {
    await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.getByRole("button", { name: "Mail", exact: true }).click();
    await sheet.getByText("No mailboxes connected yet.").waitFor();
    const form = sheet.getByRole("form", { name: "Other mail (IMAP)" });
    const connect = form.getByRole("button", { name: "Connect mailbox" });
    await form.getByLabel("Email address", { exact: true }).fill("founder@acme.example");
    await form.getByLabel("Password", { exact: true }).fill(mail.password);
    await form.getByLabel("IMAP server", { exact: true }).fill("localhost");
    await form.getByLabel("Port", { exact: true }).fill("99a");
    assert.ok(await connect.isDisabled(), "a port that is no number keeps the button off");
    await form.getByText("A port is a number from 1 to 65535.").waitFor();
    await form.getByLabel("Port", { exact: true }).fill(` ${mail.imapsPort} `);
    await form.getByLabel("Sign-in name", { exact: true }).fill(mail.user);
    assert.ok(await connect.isEnabled());
    await connect.click();
    const list = sheet.getByRole("list", { name: "Connected mailboxes" });
    await list.getByText("founder@acme.example").waitFor({ timeout: 30000 });
    await list.getByText("IMAP", { exact: true }).waitFor();
    assert.equal(await form.getByLabel("Email address", { exact: true }).inputValue(), "", "the form is emptied");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".sheet-rail"), []);
      await shot(page, "integrations", size);
    }
    await page.setViewportSize(sizes[0]);
    await sheet.getByRole("button", { name: "Close" }).click();

    // The sheet started the read; the store fills from Dovecot.
    await until(async () => (await call("index_mailbox_size")).total >= total, "every message to be read");
    const rows = await call("index_mailbox", { limit: 5, filter: { query: "Quarterly" } });
    const hostileRow = rows.find((r) => r.subject === "Quarterly numbers");
    assert.ok(hostileRow, "the hostile message is in the store");
    await until(async () => Boolean((await call("email", { id: hostileRow.id })).body_html), "the hostile message's body");
    const newest = await call("index_mailbox", { limit: 3, filter: {} });
    for (const m of newest) {
      await until(async () => Boolean((await call("email", { id: m.id })).body_text), `the body of “${m.subject}”`);
    }
    // The page learns the founder's addresses from the index at start and after background passes;
    // a start after the first read is what the founder meets.
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  });

  test("the mail view pages its day groups and searches", async () => {
    await page.getByRole("navigation", { name: "Kelm" }).getByRole("button", { name: "Mail", exact: true }).click();
    const view = page.locator("section.mail-view");
    await view.getByRole("heading", { name: "Inbox", level: 1 }).waitFor();
    const nav = view.getByRole("navigation", { name: "Mailboxes" });
    for (const name of ["Inbox", "Starred", "Sent", "Spam", "All mail", "People", "Alerts", "Calendar", "Unread", "Attachments"]) {
      assert.equal(await nav.getByRole("button", { name: new RegExp(`^${name}`) }).count(), 1, name);
    }
    assert.equal(await nav.getByRole("button", { name: /^Inbox/ }).getAttribute("aria-pressed"), "true");
    await view.locator(".mail-row").first().waitFor();
    const first = await scrollThroughRows(page);
    assert.deepEqual(first.headings.slice(0, 3), ["Today", "Yesterday", "This week"]);
    assert.ok(first.headings.length >= 4, `older months head their own groups: ${first.headings.join(", ")}`);
    assert.equal(new Set(first.headings).size, first.headings.length, `each group is headed once: ${first.headings.join(", ")}`);
    assert.equal(await listedRows(page), 200);
    assert.equal(first.ids.length, 200, "every row of the page is reached by scrolling");
    assert.ok(first.most < 200, `rows out of view are not drawn (${first.most} at most)`);
    await view.locator(".mail-count", { hasText: "200 shown" }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".mail-head"), []);
      assert.deepEqual(await seenProblems(page, ".mail-row:nth-child(-n+3)"), []);
      await shot(page, "list", size);
    }
    await page.setViewportSize(sizes[0]);

    const older = view.getByRole("button", { name: "Older mail" });
    await older.click();
    await view.getByText("That’s everything Kelm has.").waitFor();
    assert.equal(await older.count(), 0);
    const shown = await listedRows(page);
    assert.ok(shown > 200, `the second page is appended (${shown})`);
    const both = await scrollThroughRows(page);
    assert.equal(both.ids.length, shown, "every row is reached by scrolling");
    assert.deepEqual(both.twice, [], "no row twice");

    const search = view.getByRole("searchbox", { name: "Search every message on this machine" });
    await search.fill("budget");
    await search.press("Enter");
    await view.locator(".mail-count", { hasText: "for “budget”" }).waitFor();
    assert.equal(await listedRows(page), 1, "only the inbox's budget mail matches in Inbox");
    await view.getByRole("button", { name: "Clear" }).click();
    await view.locator(".mail-count", { hasText: "200 shown" }).waitFor();

    await nav.getByRole("button", { name: /^Spam/ }).click();
    await view.getByText("Nothing in Spam.").waitFor();
    await view.getByText("Kelm keeps only the sender, subject and date of spam", { exact: false }).waitFor();

    // The narrow window trades the list of mailboxes for a select box.
    await page.setViewportSize(sizes[1]);
    const select = view.getByRole("combobox", { name: "Mailbox", exact: true });
    assert.ok(await select.isVisible());
    assert.ok(!(await nav.isVisible()));
    await select.selectOption("all");
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    await view.locator(".mail-count", { hasText: "shown" }).waitFor();
    assert.ok((await listedRows(page)) > 0, "all mail lists its rows in the narrow window");
    await shot(page, "all-mail", sizes[1]);
    await page.setViewportSize(sizes[0]);
  });

  test("the progress panel shows its three stages", async () => {
    await page.setViewportSize(sizes[0]);
    const side = page.getByRole("complementary", { name: "What Kelm has done" });
    await side.waitFor({ timeout: 70000 });
    await side.getByRole("heading", { name: "What Kelm has done with founder@acme.example" }).waitFor();
    for (const label of ["Downloaded", "Read by Kelm", "Summarised"]) {
      await side.getByRole("progressbar", { name: label }).waitFor();
      const status = await side.locator(`[data-stage] .stage-label`, { hasText: label }).count();
      assert.equal(status, 1, label);
    }
    const statuses = await side.locator(".stage-status").allTextContents();
    for (const s of statuses) {
      assert.match(s, /^(nothing to do yet|caught up|not started yet|paused since .+|[\d,]+ in the last hour.*)$/, s);
    }
    await side.getByRole("button", { name: "What “Downloaded” counts" }).click();
    await side.getByText("Message text on this machine.", { exact: false }).waitFor();
    await side.locator(".doing-line").waitFor();
    assert.deepEqual(await seenProblems(page, ".mail-side"), []);
    await shot(page, "progress", sizes[0]);
    await page.setViewportSize(sizes[1]);
    const line = page.locator(".mail-narrow-progress .progress-line");
    await line.waitFor();
    assert.match(await line.textContent(), /^Downloaded [\d,]+ of [\d,]+ · Read by Kelm [\d,]+ of [\d,]+ · Summarised [\d,]+ of [\d,]+$/);
    await page.setViewportSize(sizes[0]);
  });

  test("a conversation opens with its bodies and its sender, by keyboard too, and deletes after confirming", async () => {
    await page.setViewportSize(sizes[0]);
    const view = page.locator("section.mail-view");
    await view.getByRole("navigation", { name: "Mailboxes" }).getByRole("button", { name: /^All mail/ }).click();
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    const row = view.locator(".mail-row", { hasText: "Budget for the spring launch" }).first();
    await row.locator(".row-thread", { hasText: "2" }).waitFor();
    await row.getByRole("button").focus();
    await page.keyboard.press("Enter");
    const conversation = view.getByRole("article", { name: "Conversation" });
    await conversation.getByRole("heading", { name: "Re: Budget for the spring launch", level: 1 }).waitFor();
    assert.ok(await conversation.getByRole("button", { name: "← All mail" }).evaluate((e) => e === document.activeElement), "the back button takes the focus");
    // Plain text is kept as HTML too, so every body shows in its own sealed frame.
    const body = (sender) => conversation.locator(".turn", { hasText: sender }).locator('iframe[title="Message"]').contentFrame();
    await body("Dana Reyes").getByText("Can we agree the budget for the launch by Friday?", { exact: false }).waitFor();
    await body("Founder").getByText("Yes, Friday works.", { exact: false }).waitFor();
    const panel = view.getByRole("complementary", { name: "Who this is" }).getByRole("region", { name: "About Dana Reyes" });
    await panel.getByText("dana@client.example").waitFor();
    await panel.getByText("Recent mail").waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), []);
      await shot(page, "conversation", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    assert.ok(await row.getByRole("button").evaluate((e) => e === document.activeElement), "the row it was opened from has the focus again");

    await row.getByRole("button").click();
    const summary = conversation.getByRole("region", { name: "What Kelm understood" });
    await summary.waitFor({ timeout: 30000 });
    await summary.getByText("Kelm reads this as one conversation of 2 messages", { exact: false }).waitFor();
    await summary.getByRole("button", { name: "Delete it from this computer" }).click();
    let dialog = page.getByRole("dialog", { name: "Delete this conversation from this computer?" });
    await dialog.getByText("2 messages and Kelm’s summary of them.", { exact: false }).waitFor();
    await shot(page, "delete-confirmation", sizes[0]);
    await dialog.getByRole("button", { name: "Keep it" }).click();
    assert.equal(await dialog.count(), 0);
    await summary.getByRole("button", { name: "Delete it from this computer" }).click();
    dialog = page.getByRole("dialog", { name: "Delete this conversation from this computer?" });
    await dialog.getByRole("button", { name: "Delete it" }).click();
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    await until(async () => (await view.locator(".mail-row", { hasText: "Budget for the spring launch" }).count()) === 0, "the deleted rows to go");
    // The next mail pass reads nothing of it back: its messages are not the newest of a folder.
    await call("pass_now", { key: "mail" });
    const left = await call("index_mailbox", { limit: 5, filter: { query: "budget" } });
    assert.deepEqual(left, [], "the store no longer has the conversation");
  });

  test("hostile mail runs nothing and fetches nothing until images are allowed", async () => {
    await page.setViewportSize(sizes[0]);
    const title = await page.title();
    const view = page.locator("section.mail-view");
    await view.locator(".mail-row", { hasText: "Quarterly numbers" }).getByRole("button").click();
    const conversation = view.getByRole("article", { name: "Conversation" });
    const frameElement = conversation.locator('iframe[title="Message"]');
    await frameElement.waitFor();
    assert.equal(await frameElement.getAttribute("sandbox"), "allow-same-origin");
    assert.equal(await frameElement.getAttribute("srcdoc"), null);
    const frame = page.frameLocator('iframe[title="Message"]');
    await frame.locator("#words").waitFor({ timeout: 15000 });
    const address = await frameElement.getAttribute("src");
    assert.match(address, /^\/message\?id=.+&images=0&cap=[0-9a-f]{64}$/);
    assert.ok(!address.includes(server.token), "the frame's address holds no token");
    // Long enough for a refresh, an import, a frame or a pixel to have been asked for.
    await page.waitForTimeout(2000);
    assert.deepEqual(evil.seen, [], "nothing reached the sender before images were allowed");
    assert.equal(await frame.locator("#words").count(), 1, "the meta refresh did not move the frame");
    const hacked = () => page.evaluate(() => [window.__hacked, document.title]);
    assert.deepEqual(await hacked(), [undefined, title]);

    // The document's own response carries the policy.
    const src = await frameElement.getAttribute("src");
    const response = await page.evaluate(async (url) => {
      const r = await fetch(url);
      return { status: r.status, policy: r.headers.get("content-security-policy") };
    }, src);
    assert.equal(response.status, 200);
    assert.match(response.policy, /default-src 'none'/);
    assert.match(response.policy, /img-src data:;/);
    assert.match(response.policy, /form-action 'none'/);
    assert.match(response.policy, /sandbox allow-same-origin/);

    // Links: a script link and a relative one do nothing; a web link goes to the system browser
    // and the frame stays where it was. Forms and click handlers do nothing.
    await frame.locator("#js").click();
    await frame.locator("#relative").click();
    await frame.locator("#clicky").click();
    await frame.locator("#send").click();
    await frame.locator("#out").click();
    const shown = page.frames().filter((f) => f.parentFrame() === page.mainFrame());
    assert.deepEqual(shown.map((f) => new URL(f.url()).pathname), ["/message"], "no link moved the frame");
    await until(async () => printed.includes(`${evil.origin}/outside?from=mail`), "the link to reach the system browser", 10000);
    await page.waitForTimeout(500);
    assert.equal(await frame.locator("#words").count(), 1, "the frame still shows the message");
    assert.deepEqual(await hacked(), [undefined, title]);
    assert.deepEqual(evil.seen, [], "no link, form or script reached the sender");

    const bar = conversation.getByRole("status").filter({ hasText: "Images are blocked so the sender cannot tell you opened this." });
    await bar.waitFor();
    assert.deepEqual(await seenProblems(page, ".image-bar"), []);
    await shot(page, "hostile-blocked", sizes[0]);
    await bar.getByRole("button", { name: "Load images" }).click();
    await until(async () => evil.seen.includes("/pixel.gif"), "the allowed image");
    await page.frameLocator('iframe[title="Message"]').locator("#words").waitFor();
    await page.waitForTimeout(1500);
    assert.deepEqual([...new Set(evil.seen)].sort(), ["/bg.png", "/pixel.gif"], "only images reach the sender once allowed");
    assert.deepEqual(await hacked(), [undefined, title]);
    await shot(page, "hostile-images", sizes[0]);

    // Always from this sender: the list keeps the address in lower case; Stop takes it out.
    await page.keyboard.press("Escape");
    await view.locator(".mail-row", { hasText: "Quarterly numbers" }).getByRole("button").click();
    const again = conversation.getByRole("status").filter({ hasText: "Images are blocked" });
    await again.getByRole("button", { name: "Always from mallory@sender.example" }).click();
    await conversation.getByText("Images load automatically from mallory@sender.example.").waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem("kelm.kelm.mail.imagesAlwaysFrom")), '["mallory@sender.example"]');
    await conversation.getByRole("button", { name: "Stop" }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem("kelm.kelm.mail.imagesAlwaysFrom")), "[]");
    await page.keyboard.press("Escape");
  });

  test("the integrations sheet disconnects the mailbox after its confirmation", async () => {
    await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.getByRole("button", { name: "Mail", exact: true }).click();
    const list = sheet.getByRole("list", { name: "Connected mailboxes" });
    await list.getByRole("button", { name: "Disconnect", exact: true }).click();
    const confirm = list.getByRole("group", { name: "Disconnect founder@acme.example" });
    assert.equal(await confirm.getByRole("checkbox").isChecked(), false);
    await confirm.getByRole("button", { name: "Keep it" }).click();
    assert.equal(await confirm.count(), 0);
    await list.getByRole("button", { name: "Disconnect", exact: true }).click();
    await shot(page, "disconnect", sizes[0]);
    await confirm.getByRole("button", { name: "Disconnect this mailbox" }).click();
    await sheet.getByText("No mailboxes connected yet.").waitFor({ timeout: 30000 });
    assert.deepEqual(await call("mail_accounts"), []);
    await sheet.getByRole("button", { name: "Close" }).click();
  });
});
