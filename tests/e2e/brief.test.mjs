// The morning brief against what Kelm has read, in Chromium against kelm --serve in local-only
// mode with a local model stand-in that answers at once: a brief written while conversations wait
// to be read never says nothing is waiting and says how many wait; a brief whose reading has moved
// on since (a mailbox connected, the conversations read) is not shown as the day's, The day writes
// it again from its own button, and the time it shows is when it was written; and The day and
// Mail count what is read and what is left the same way. Checked at the two window sizes the page
// is drawn for, and from the keyboard.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import {
  connectFromThePage,
  deadEndpoints,
  homeWithStore,
  launchBrowser,
  mailMessage,
  openBridge,
  openPage,
  railEntry,
  seenProblems,
  shot,
  sizes,
  startLocalModel,
  startMailFixture,
  startServe,
  until,
} from "./lib.mjs";

const kMinute = 60_000;
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
const kNothingWaiting = /nothing (is )?waiting|quiet morning|all caught up/i;

// What the model stand-in answers: the narrative, summaries, each conversation's ask, and a brief
// that says nothing is waiting while what is owed was only partly read, else names the ask.
const kQuiet = JSON.stringify({ headline: "Quiet morning", content: "Quiet morning, nothing waiting on you." });
const kRaj = JSON.stringify({ headline: "Call **Raj** about the loan terms", content: "**Raj** wants a call about the loan terms." });
const ask = (action, owedBy, quote, messageId) => JSON.stringify([{ action, owedBy, quote, messageId, status: "open", confidence: 0.9 }]);
function modelScript(asks) {
  return [
    { marker: "You keep a trusted chief of staff", content: JSON.stringify({ content: "You run Acme.", sections: {}, confidence: 0.5 }) },
    { marker: "You summarise one email conversation", content: "About: a conversation.\nStanding: it goes on.\nWaiting on: nobody" },
    ...asks,
    { marker: "conversations still to be read", content: kQuiet },
    { marker: "Call Raj about the loan terms", content: kRaj },
    { marker: "Write this morning's briefing", content: kQuiet },
  ];
}

const storeFile = (root) => path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
function sql(root, statements) {
  const ran = spawnSync("sqlite3", [storeFile(root)], { input: statements, encoding: "utf8" });
  assert.equal(ran.status, 0, ran.stderr);
  return ran.stdout.trim();
}

// The mark a brief written at `at` carries, as this browser words a time of day.
const markOf = (page, at) =>
  page.evaluate((instant) => {
    const date = new Date(instant);
    const time = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(date);
    const hour = date.getHours();
    return `Written ${time} this ${hour < 12 ? "morning" : hour < 18 ? "afternoon" : "evening"}`;
  }, at);
const timeOf = (page, at) => page.evaluate((instant) => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }).format(new Date(instant)), at);

// kelm --serve in `root` and Chromium on its page, with a bridge of the test's own into it.
async function openProgram(root, extraEnv) {
  const kelm = await startServe({ root, extraEnv });
  const browser = await launchBrowser();
  const page = await openPage(browser, kelm.address);
  const bridge = await openBridge(page, kelm.token);
  return {
    page,
    bridge,
    async close() {
      await browser.close();
      assert.equal(await kelm.stop(), 0);
    },
  };
}

// The view at both sizes: nothing of `seen` outside the window, clipped or covered, and a shot.
async function lookAtBothSizes(page, seen, name) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.locator(seen).first().evaluate((v) => v.scrollIntoView({ block: "nearest" }));
    assert.deepEqual(await seenProblems(page, seen), [], `${name} at ${size.width}×${size.height}`);
    await shot(page, name, size);
  }
  await page.setViewportSize(sizes[0]);
}

// What The day's closing strip and Mail's progress panel say is read and in all, at each size.
async function dayCounts(page) {
  await railEntry(page, "The day").click();
  const strip = page.locator(".day-view .day-strip");
  await strip.waitFor();
  const text = await strip.innerText();
  const found = /Kelm has read ([\d,]+) of (?:the )?([\d,]+) conversations?/.exec(text);
  assert.ok(found, text);
  return { read: found[1], of: found[2], text };
}
async function mailCounts(page) {
  await railEntry(page, "Mail").click();
  const seen = [];
  for (const size of sizes) {
    await page.setViewportSize(size);
    const text =
      size === sizes[0]
        ? await page.locator('.mail-side [data-stage="read"] .stage-count').innerText()
        : /Read by Kelm ([\d,]+ of [\d,]+)/.exec(await page.locator(".mail-narrow-progress .progress-line").innerText())?.[1];
    seen.push(text);
  }
  await page.setViewportSize(sizes[0]);
  assert.equal(seen[0], seen[1], "the two layouts of the panel");
  const [read, of] = seen[0].split(" of ");
  return { read, of };
}

describe("a brief written while conversations wait to be read, in Chromium", () => {
  const kAccount = "acc";
  const kOwner = "founder@acme.io";
  const now = Date.now();
  const mails = [
    { id: "m1", subject: "Loan terms", from: "raj@bank.example", quote: "Could you call me tomorrow about the loan terms?", action: "Call Raj about the loan terms" },
    { id: "m2", subject: "Signed lease", from: "dana@flats.example", quote: "Could you send me the signed lease?", action: "Send Dana the signed lease" },
    { id: "m3", subject: "Board deck", from: "ann@client.example", quote: "Could you send me the board deck?", action: "Send Ann the board deck" },
  ].map((m, i) => ({ ...m, at: new Date(now - (i + 1) * 60 * kMinute).toISOString() }));
  const body = (m) => `Hello,\nI hope the week is going well and that the move went smoothly for the whole team.\n${m.quote} It would help us close this out before the end of the month.\nThanks`;
  // The mail as the mail pass left it an hour ago, and a newsletter Kelm never reads for asks.
  const kStore = `
    INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-01-01T00:00:00.000Z');
    INSERT INTO sync_state (key, value, updated_at) VALUES ('budget.pace', 'paused', '2026-01-01T00:00:00.000Z');
    INSERT INTO sync_state (key, value, updated_at) VALUES ('emails.last_pass_at', ${q(new Date(now - 5 * kMinute).toISOString())}, '2026-01-01T00:00:00.000Z');
    ${[...mails, { id: "news", subject: "Weekly digest", from: "news@letters.example", quote: "Our best offers this week.", at: new Date(now - 30 * kMinute).toISOString(), noise: "marketing" }]
      .map(
        (m) => `
    INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
      ('${kAccount}|${m.id}', '${kAccount}', 'topic:${m.id}', ${q(m.subject)}, 1, '${m.at}', '${m.at}');
    INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, to_emails, received_at, first_seen_at,
                          direction, noise_class, body, snippet) VALUES
      ('${m.id}', '${kAccount}', 'th-${m.id}', '${kAccount}|${m.id}', ${q(m.subject)}, '${m.from}', '${kOwner}', '${m.at}',
       '${m.at}', 'in', '${m.noise ?? "human"}', ${q(m.noise ? m.quote : body(m))}, ${q(m.quote)});`,
      )
      .join("\n")}
  `;

  let model;
  let program;
  let page;
  let bridge;
  let root;

  before(async () => {
    root = homeWithStore(kOwner, kStore);
    model = await startLocalModel(root, {
      chat: modelScript(mails.map((m) => ({ marker: `id: ${m.id} |`, content: ask(m.action, kOwner, m.quote, m.id) }))),
    });
    program = await openProgram(root, { OLLAMA_HOST: model.url });
    ({ page, bridge } = program);
  });

  after(async () => {
    await program?.close();
    await model?.stop();
  });

  test("never says nothing is waiting, says how many wait, and counts them as Mail does", async () => {
    await railEntry(page, "The day").click();
    await bridge.call("pass_now", { key: "brief" });
    const day = page.locator(".day-view");
    const note = day.locator(".brief-coverage");
    await note.waitFor({ timeout: 30000 });
    assert.match(await note.innerText(), /what is owed partly read \(3 of 3 conversations still to be read\)/);
    const top = await day.locator(".day-top").innerText();
    assert.doesNotMatch(top, kNothingWaiting);
    // The model was asked with the same count, and said nothing is waiting all the same.
    assert.ok(model.chats().some((c) => c.includes("only partly read: 3 of 3 conversations still to be read")));
    assert.equal(await day.locator(".brief-mark").innerText(), await markOf(page, sql(root, "SELECT updated_at FROM generated_docs WHERE kind = 'brief';")));
    await lookAtBothSizes(page, ".day-view .day-top", "brief-unread");

    const onDay = await dayCounts(page);
    assert.equal(onDay.text, "That is the top of it. Kelm has read 0 of the 3 conversations it reads on this computer, and has 3 still to read.");
    assert.deepEqual(await mailCounts(page), { read: onDay.read, of: onDay.of });
  });

  test("once they are read the brief is not the day's, and The day writes it again, with its true time", async () => {
    await railEntry(page, "Suggested").click();
    const suggested = page.locator(".suggested-view");
    await suggested.getByRole("button", { name: "Read my conversations" }).click();
    await suggested.locator(".reading-report").waitFor({ timeout: 90000 });

    const onDay = await dayCounts(page);
    assert.equal(onDay.text, "That is the top of it. Kelm has read 3 of the 3 conversations it reads on this computer.");
    assert.deepEqual(await mailCounts(page), { read: onDay.read, of: onDay.of });

    await railEntry(page, "The day").click();
    const day = page.locator(".day-view");
    const outgrown = day.locator(".day-brief-outgrown");
    await outgrown.getByText(/it was written before Kelm had read your conversations\.$/).waitFor();
    await day.getByRole("heading", { name: "3 asks from your mail are open. 3 are your move." }).waitFor();
    assert.doesNotMatch(await day.locator(".day-top").innerText(), /Not everything was read for this brief/);
    await lookAtBothSizes(page, ".day-view .day-top", "brief-outgrown-read");

    const again = outgrown.getByRole("button", { name: "Write the brief again" });
    await again.focus();
    await page.keyboard.press("Enter");
    await day.getByRole("heading", { name: "Call Raj about the loan terms" }).waitFor({ timeout: 60000 });
    assert.equal(await day.locator(".day-brief-outgrown").count(), 0);
    assert.equal(await day.locator(".brief-coverage").innerText(), "Not everything was read for this brief: calendar not read (this install is local-only); tasks not read (this install is local-only).");
    const [generated, updated] = sql(root, "SELECT generated_at || ' ' || updated_at FROM generated_docs WHERE kind = 'brief';").split(" ");
    assert.ok(updated > generated, `${generated} then ${updated}`);
    assert.equal(await day.locator(".brief-mark").innerText(), await markOf(page, updated));
    // Written again from the brief shown as well.
    await day.locator(".day-top").getByRole("button", { name: "Write the brief again" }).waitFor();
    await lookAtBothSizes(page, ".day-view .day-top", "brief-rewritten");
  });
});

describe("the brief of a first start without a mailbox, in Chromium", () => {
  const kOwner = "founder@acme.example";
  const now = Date.now();
  const kAsk = "Could you call me tomorrow about the loan terms?";
  let mail;
  let model;
  let program;
  let page;
  let bridge;
  let root;

  function corpus() {
    const add = (at, content) => ({ user: "alice", folder: "INBOX", receivedMs: at, flags: [], content });
    const long = "I hope the week is going well and that the move went smoothly for the whole team, and that the new office suits you.";
    return [
      add(now - 60 * kMinute, mailMessage({ from: "Raj Patel <raj@bank.example>", subject: "Loan terms", at: now - 60 * kMinute, id: "loan", body: `Hello,\r\n\r\n${long}\r\n${kAsk} The bank needs an answer this month.\r\n\r\nRaj` })),
      add(now - 90 * kMinute, mailMessage({ from: "Pat Lee <pat@partner.example>", subject: "Meeting notes", at: now - 90 * kMinute, id: "notes", body: `Hi,\r\n\r\n${long}\r\nHere are my notes from the meeting; nothing for you to do, they are just for the record.\r\n\r\nPat` })),
      add(now - 120 * kMinute, mailMessage({
        from: "Letters <news@letters.example>", subject: "Weekly digest", at: now - 120 * kMinute, id: "digest",
        extra: "List-Unsubscribe: <mailto:leave@letters.example>\r\nPrecedence: bulk",
        body: "Our best offers this week. Unsubscribe at any time.",
      })),
    ];
  }

  before(async () => {
    root = homeWithStore(kOwner, "INSERT INTO sync_state (key, value, updated_at) VALUES ('budget.pace', 'paused', '2026-01-01T00:00:00.000Z');");
    model = await startLocalModel(root, {
      chat: modelScript([
        { marker: "loan terms", last: true, content: ask("Call Raj about the loan terms", kOwner, kAsk, "x") },
        { marker: "notes from the meeting", last: true, content: "[]" },
      ]),
    });
    mail = await startMailFixture(root, corpus());
    const endpoints = deadEndpoints(root);
    writeFileSync(endpoints, JSON.stringify({ ...JSON.parse(readFileSync(endpoints, "utf8")), imap_ca: mail.certificate }));
    program = await openProgram(root, { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus, OLLAMA_HOST: model.url });
    ({ page, bridge } = program);
  });

  after(async () => {
    await program?.close();
    mail?.stop();
    await model?.stop();
  });

  test("is not the day's once a mailbox is read, and The day writes it again from the keyboard", async () => {
    await railEntry(page, "The day").click();
    await bridge.call("pass_now", { key: "brief" });
    const day = page.locator(".day-view");
    await day.locator(".brief-coverage", { hasText: "(no mailbox is connected)" }).waitFor({ timeout: 30000 });
    // Written early this morning, as a first start at six would have.
    const early = new Date();
    early.setHours(6, 5, 0, 0);
    sql(root, `UPDATE generated_docs SET generated_at = ${q(early.toISOString())}, updated_at = ${q(early.toISOString())} WHERE kind = 'brief';`);
    await railEntry(page, "Mail").click();
    await railEntry(page, "The day").click();
    await day.locator(".brief-mark", { hasText: await markOf(page, early.toISOString()) }).waitFor();

    await connectFromThePage(page, mail, "alice", kOwner);
    await until(async () => (await bridge.call("mail_accounts")).some((m) => m.lastSyncAt !== null), "the first read of the mailbox");
    await railEntry(page, "The day").click();
    const outgrown = day.locator(".day-brief-outgrown");
    await outgrown
      .getByText(`The brief Kelm wrote at ${await timeOf(page, early.toISOString())} is not shown: it was written before a mailbox was connected.`)
      .waitFor({ timeout: 30000 });
    const top = await day.locator(".day-top").innerText();
    assert.doesNotMatch(top, /no mailbox is connected/);
    assert.doesNotMatch(top, /could not fully read/);
    assert.doesNotMatch(top, kNothingWaiting);
    await day.getByRole("heading", { name: /^3 conversations on this machine\. Kelm has not read any of them yet\.$/ }).waitFor();
    // Background reading is paused here: nothing says the conversations are being read.
    await day.getByText("Paused. Kelm reads nothing in the background until you pick a pace; chat still works.").waitFor();
    assert.doesNotMatch(top, /reading them in the background/);
    await day.locator(".day-strip").waitFor();
    await lookAtBothSizes(page, ".day-view .day-top", "brief-outgrown-mailbox");

    const again = outgrown.getByRole("button", { name: "Write the brief again" });
    await again.focus();
    assert.equal(await again.evaluate((b) => b === document.activeElement), true);
    await page.keyboard.press("Enter");
    const note = day.locator(".brief-coverage", { hasText: "what is owed partly read (2 of 2 conversations still to be read)" });
    await note.waitFor({ timeout: 60000 });
    assert.equal(await day.locator(".day-brief-outgrown").count(), 0);
    assert.doesNotMatch(await day.locator(".day-top").innerText(), kNothingWaiting);
    const updated = sql(root, "SELECT updated_at FROM generated_docs WHERE kind = 'brief';");
    assert.equal(await day.locator(".brief-mark").innerText(), await markOf(page, updated));
    await lookAtBothSizes(page, ".day-view .day-top", "brief-after-mailbox");
  });

  test("The day and Mail count what is read and what is left alike, bulk mail never left to read", async () => {
    let onDay = await dayCounts(page);
    assert.equal(onDay.text, "That is the top of it. Kelm has read 0 of the 2 conversations it reads on this computer, and has 2 still to read.");
    assert.deepEqual(await mailCounts(page), { read: onDay.read, of: onDay.of });
    await railEntry(page, "Mail").click();
    await lookAtBothSizes(page, ".mail-view .mail-side, .mail-view .mail-narrow-progress", "brief-mail-unread");

    await railEntry(page, "Suggested").click();
    const suggested = page.locator(".suggested-view");
    await suggested.getByRole("button", { name: "Read my conversations" }).click();
    await suggested.locator(".reading-report").waitFor({ timeout: 90000 });
    onDay = await dayCounts(page);
    assert.equal(onDay.text, "That is the top of it. Kelm has read 2 of the 2 conversations it reads on this computer.");
    assert.deepEqual(await mailCounts(page), { read: onDay.read, of: onDay.of });
    // The brief written while both waited no longer holds.
    await railEntry(page, "The day").click();
    const day = page.locator(".day-view");
    await day.locator(".day-brief-outgrown").getByText(/it was written before Kelm had read your conversations\.$/).waitFor();
    await day.getByRole("heading", { name: "1 ask from your mail is open. 1 is your move." }).waitFor();
    await day.locator(".day-strip").waitFor();
    await lookAtBothSizes(page, ".day-view", "brief-day-read");
  });
});
