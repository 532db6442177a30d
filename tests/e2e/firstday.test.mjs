// A founder's first day with what a plain build can and cannot do, in Chromium against kelm --serve
// in local-only mode: old mail read by a local model stand-in never puts its asks on The day as the
// founder's move, and the page says how many were set aside and why; Set up in a build without an
// installer checksum offers no install, and a step the program refuses says so where it is; a
// brief that could not be written says why on The day, with the button that fixes it. Checked at
// the two window sizes the page is drawn for.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { homeWithStore, launchBrowser, makeHome, openBridge, openPage, seenProblems, shot, sizes, startLocalModel, startServe } from "./lib.mjs";

const kAccount = "acc-old";
const kOwner = "founder@acme.io";
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString();

// Three conversations from 2002, each with an ask of the founder, and one from two days ago.
const kOld = [
  { id: "old1", subject: "Board deck", from: "ann@client.example", at: "2002-03-04T09:00:00.000Z", quote: "Could you send me the board deck?", action: "Send Ann the board deck" },
  { id: "old2", subject: "Quarterly report", from: "bob@partner.example", at: "2002-05-06T10:00:00.000Z", quote: "Could you send me the quarterly report?", action: "Send Bob the quarterly report" },
  { id: "old3", subject: "Office keys", from: "cat@landlord.example", at: "2002-07-08T11:00:00.000Z", quote: "Could you return the office keys to reception?", action: "Return the office keys to reception" },
];
const kRecent = { id: "new1", subject: "Signed lease", from: "dana@flats.example", at: daysAgo(2), quote: "Could you send me the signed lease?", action: "Send Dana the signed lease" };
const kAll = [...kOld, kRecent];
// Why the age rule sets an ask aside, as the page says it.
const kWhy = "quiet for more than 21 days, past a deadline nobody mentioned, or asked more than 63 days ago.";

const esc = (text) => text.replaceAll("'", "''");
const body = (m) =>
  `Hello,\nI hope the week is going well and that the move went smoothly for the whole team.\n${m.quote} ` +
  "It would help us close this out before the end of the month, and I can answer any question you have.\nThanks,\nSender";

// What a model wrote of each conversation: it says the founder owes the next move in every one.
const summary = (m) => `About: ${m.subject}.\nWaiting on: \`you\``;

const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2002-01-01T00:00:00.000Z');
  INSERT INTO sync_state (key, value, updated_at) VALUES ('budget.pace', 'paused', '2002-01-01T00:00:00.000Z');
  ${kAll
    .map(
      (m) => `
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at, summary) VALUES
    ('${kAccount}|${m.id}', '${kAccount}', 'topic:${m.id}', '${esc(m.subject)}', 1, '${m.at}', '${m.at}', '${esc(summary(m))}');
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet) VALUES
    ('${m.id}', '${kAccount}', 'th-${m.id}', '${kAccount}|${m.id}', '${esc(m.subject)}', '${m.from}', NULL, '${kOwner}',
     '${m.at}', '${m.at}', 'in', 'human', '${esc(body(m))}', '${esc(m.quote)}');`,
    )
    .join("\n")}
`;

const answer = (m) => JSON.stringify([{ action: m.action, owedBy: kOwner, quote: m.quote, messageId: m.id, status: "open", confidence: 0.9 }]);

describe("The day with old mail in Chromium", () => {
  let model;
  let kelm;
  let browser;
  let page;
  let root;

  before(async () => {
    root = homeWithStore(kOwner, kStore);
    model = await startLocalModel(root, { models: ["llama3.1:8b"], chat: kAll.map((m) => ({ marker: `id: ${m.id} |`, content: answer(m) })) });
    kelm = await startServe({ root, extraEnv: { OLLAMA_HOST: model.url } });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    await model?.stop();
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const suggested = () => page.locator(".suggested-view");
  const lens = (name) => suggested().getByRole("group", { name: "Which suggestions" }).getByRole("button", { name: new RegExp(`^${name}`) });
  // The view scrolled to its top at both sizes: nothing of `seen` clipped or covered, and a shot.
  const lookAtBothSizes = async (view, seen, name) => {
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view.evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, seen), []);
      await shot(page, name, size);
    }
    await page.setViewportSize(sizes[0]);
  };

  test("reading old mail keeps its asks off The day and says how many were set aside and why", async () => {
    await rail().locator("button.nav-item", { hasText: "Suggested" }).click();
    const read = suggested().getByRole("button", { name: "Read my conversations" });
    await read.focus();
    await page.keyboard.press("Enter");
    const report = suggested().locator(".reading-report");
    await report.waitFor({ timeout: 90000 });
    const said = await report.textContent();
    assert.ok(said.includes("read 4 conversations"), said);
    assert.ok(
      said.includes("3 asks set aside as too old to trust: quiet for more than 21 days, past a deadline nobody mentioned, or asked more than 63 days ago"),
      said,
    );
    assert.equal(model.chats().length, 4);
    await lens("Your move").locator(".nav-count", { hasText: /^1$/ }).waitFor();
    await suggested().locator(".ledger-entry", { hasText: kRecent.action }).waitFor();
    for (const m of kOld) assert.equal(await suggested().locator(".ledger-entry", { hasText: m.action }).count(), 0, m.action);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await report.evaluate((r) => r.scrollIntoView({ block: "nearest" }));
      assert.deepEqual(await seenProblems(page, ".suggested-view .reading-report, .suggested-view .reading button"), []);
      await shot(page, "firstday-suggested-old-mail", size);
    }
    await page.setViewportSize(sizes[0]);

    await rail().locator("button.nav-item", { hasText: "The day" }).click();
    const day = page.locator(".day-view");
    await day.locator(".spine-item", { hasText: kRecent.action }).waitFor();
    await day.getByRole("heading", { name: /1 ask from your mail is open\. 1 is your move\./ }).waitFor();
    assert.equal(await day.locator(".spine-item .spine-mark", { hasText: "asked" }).count(), 1);
    await day.locator(".day-set-aside", { hasText: `Kelm set aside 3 asks as too old to trust: ${kWhy}` }).waitFor();
    const text = await day.textContent();
    for (const m of kOld) assert.ok(!text.includes(m.action), `${m.action} on The day`);
    // Whose move a conversation waits on is the ledger's: only the one with an open ask of the
    // founder says so, whatever the model wrote of the others.
    assert.equal(await day.locator(".spine-item", { hasText: "Waiting on: you" }).count(), 1);
    await day.locator(".spine-item", { hasText: `About: ${kRecent.subject}. Waiting on: you` }).waitFor();
    await lookAtBothSizes(day, ".day-view .day-top, .day-view .spine-item", "firstday-day-old-mail");
  });

  test("an ask that goes quiet after it was stored leaves The day as soon as it is read again, with no sweep between", async () => {
    // Three weeks and a day of silence, as a clock moved on would see the conversation.
    const store = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
    const shift = "strftime('%Y-%m-%dT%H:%M:%fZ', {}, '-22 days')";
    const aged = spawnSync("sqlite3", [store], {
      input: `UPDATE messages SET received_at = ${shift.replace("{}", "received_at")} WHERE id = '${kRecent.id}';
              UPDATE chains SET last_message_at = ${shift.replace("{}", "last_message_at")} WHERE id = '${kAccount}|${kRecent.id}';`,
      encoding: "utf8",
    });
    assert.equal(aged.status, 0, aged.stderr);
    await rail().locator("button.nav-item", { hasText: "Mail" }).click();
    await rail().locator("button.nav-item", { hasText: "The day" }).click();
    const day = page.locator(".day-view");
    await day.getByRole("heading", { name: "Nothing is waiting on you. Kelm found nothing your mail still asks of you." }).waitFor();
    await day.locator(".day-set-aside", { hasText: `Kelm set aside 4 asks as too old to trust: ${kWhy}` }).waitFor();
    assert.equal(await day.locator(".spine-item .spine-mark", { hasText: "asked" }).count(), 0);
    assert.ok(!(await day.textContent()).includes("your move"));
    assert.equal(await day.locator(".spine-item", { hasText: "Waiting on:" }).count(), 0);
    await day.locator(".spine-item", { hasText: `About: ${kRecent.subject}.` }).waitFor();
    await lookAtBothSizes(day, ".day-view .day-top", "firstday-day-gone-quiet");
    await rail().locator("button.nav-item", { hasText: "Suggested" }).click();
    await lens("Your move").locator(".nav-count", { hasText: /^0$/ }).waitFor();
    assert.equal(await suggested().locator(".ledger-entry", { hasText: kRecent.action }).count(), 0);
  });
});

describe("Set up in a build without an installer checksum, in Chromium", () => {
  let kelm;
  let browser;
  let page;
  let program;

  before(async () => {
    const root = makeHome();
    // An `ollama` on the PATH that never serves: Set up sees it installed and off.
    const bin = path.join(root, "ollama-bin");
    mkdirSync(bin);
    program = path.join(bin, "ollama");
    writeFileSync(program, "#!/bin/sh\nexit 1\n");
    chmodSync(program, 0o755);
    kelm = await startServe({ root, extraEnv: { PATH: `${bin}:${process.env.PATH}` } });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const reader = () => page.locator(".setup-view .setup-step", { hasText: "Your mail, read on this computer" });

  test("a refused step says why where it is, and then only the way by hand is offered", async () => {
    await rail().locator("button.nav-item", { hasText: "Set up" }).click();
    const turnOn = reader().getByRole("button", { name: "Turn Ollama on" });
    await turnOn.waitFor({ timeout: 60000 });
    // The program goes away before the press: setting up now means installing, which this build
    // refuses.
    rmSync(program);
    await turnOn.focus();
    await page.keyboard.press("Enter");
    const refusal = reader().getByRole("status");
    await refusal.getByText("This build of Kelm has no published checksum to check a downloaded Ollama against", { exact: false }).waitFor();
    // In serve mode the program's own opening of an address may land on a terminal nobody reads:
    // the download page is a link this browser opens itself.
    const get = reader().getByRole("link", { name: "Get Ollama…" });
    await get.waitFor();
    assert.equal(await get.getAttribute("href"), "https://ollama.com/download");
    assert.equal(await get.getAttribute("target"), "_blank");
    assert.equal(await reader().getByRole("button", { name: "Get Ollama…" }).count(), 0);
    assert.equal(await reader().getByRole("button", { name: "Install Ollama" }).count(), 0);
    const text = await reader().textContent();
    assert.ok(text.includes("this build of Kelm cannot install for you"), text);
    assert.ok(text.includes("install it on the computer Kelm runs on"), text);
    assert.ok(!text.includes("Installing takes one click"), text);
    await get.focus();
    assert.equal(await get.evaluate((b) => b === document.activeElement), true);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await reader().evaluate((r) => r.scrollIntoView({ block: "nearest" }));
      assert.deepEqual(await seenProblems(page, ".setup-view .setup-step:last-child"), []);
      await shot(page, "firstday-setup-no-installer", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("The day says why there is no brief and Set up is one key press away", async () => {
    await rail().locator("button.nav-item", { hasText: "The day" }).click();
    const day = page.locator(".day-view");
    // No model server answers, so the brief pass fails; The day hears of it from the pass's event.
    const bridge = await openBridge(page, kelm.token);
    await bridge.send({ t: "invoke", id: "brief-1", cmd: "pass_now", args: { key: "brief" } });
    await bridge.until({ t: "result", id: "brief-1" }, 90000);
    const trouble = day.locator(".day-brief-trouble");
    await trouble.getByText("There is no brief because Kelm could not write it:", { exact: false }).waitFor({ timeout: 60000 });
    assert.ok((await trouble.textContent()).includes("Set up shows what is missing and gets it."));
    // Writing it again from The day reaches the pass and keeps saying why.
    await trouble.getByRole("button", { name: "Write the brief now" }).click();
    await trouble.getByRole("button", { name: "Write the brief now" }).waitFor({ timeout: 60000 });
    await trouble.getByText("There is no brief because Kelm could not write it:", { exact: false }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".day-view .day-top"), []);
      await shot(page, "firstday-day-no-brief", size);
    }
    await page.setViewportSize(sizes[0]);
    const setUp = trouble.getByRole("button", { name: "Set up" });
    await setUp.focus();
    await page.keyboard.press("Enter");
    await page.locator(".setup-view").waitFor();
  });
});
