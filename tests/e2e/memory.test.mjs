// The founder's day and what Kelm knows of them, in Chromium against kelm --serve in local-only
// mode: the day view over a brief the brief pass stored, the Memory view with its eras, the
// Questions view, and the Settings sections that shape how Kelm sounds and say what it keeps.
// The store is made by the program and filled the way its passes fill it. Checked at the two
// window sizes the page is drawn for: what is drawn inside the window and not cut off, and what
// the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-e2e";
const kOwner = "founder@acme.io";

const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString();
const today = new Date().toISOString().slice(0, 10);
// When the brief pass wrote today's brief, and the part of the day that was.
const kWrittenAt = new Date();
const kWrittenPart = kWrittenAt.getHours() < 12 ? "morning" : kWrittenAt.getHours() < 18 ? "afternoon" : "evening";
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;

// What the brief pass stores for today: the headline, the paragraph and which sources it read.
const kBrief = JSON.stringify({
  headline: "Dana is waiting on **the board deck**",
  content: "Dana asked for the deck by Friday and wrote again yesterday. The lease can wait.",
  model: "llama3.1:8b",
  prompt_version: null,
  coverage: {
    owed: { reading: "complete", items: 2 },
    mail: { reading: "complete", items: 3 },
    calendar: { reading: "unavailable", items: 0, reason: "local-only mode" },
    tasks: { reading: "complete", items: 0 },
  },
});

const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '${daysAgo(30)}');
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, created_at, updated_at)
  VALUES ('cos-1', '${kAccount}', 'Kelm', 'cos', 'runs things', 'Help.', 'reach', 'default', 'founder', '${daysAgo(30)}', '${daysAgo(30)}');
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at, summary, extracted_at) VALUES
    ('${kAccount}|c1', '${kAccount}', 'topic:deck', 'Deck for the board', 2, ${q(daysAgo(3))}, ${q(daysAgo(1))},
     'Dana needs the board deck by Friday and has asked twice.', ${q(daysAgo(1))}),
    ('${kAccount}|c2', '${kAccount}', 'topic:lease', 'Lease', 1, ${q(daysAgo(200))}, ${q(daysAgo(190))}, NULL, NULL);
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet) VALUES
    ('m1', '${kAccount}', 'th1', '${kAccount}|c1', 'Deck for the board', 'dana@client.example', 'Dana', '${kOwner}',
     ${q(daysAgo(3))}, 't', 'in', 'human', 'Could you send the deck by Friday?', 'Could you send the deck'),
    ('m2', '${kAccount}', 'th2', '${kAccount}|c2', 'Lease', 'landlord@flats.example', NULL, '${kOwner}',
     ${q(daysAgo(190))}, 't', 'in', 'human', 'The lease is attached.', NULL);
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id, owed_by,
                           ball_in_court, due_raw, confidence, first_seen_at, last_seen_at) VALUES
    ('o-deck', '${kAccount}', '${kAccount}|c1', 'Send Dana the board deck', 'Could you send the deck by Friday?', 'm1',
     '${kOwner}', 'me', 'by Friday', 0.93, ${q(daysAgo(2))}, ${q(daysAgo(1))});
  INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at)
  VALUES ('brief', '${today}', '${today}', ${q(kBrief)}, ${q(kWrittenAt.toISOString())}, ${q(kWrittenAt.toISOString())});
  INSERT INTO memory_entries (id, account, namespace, path, summary, created_at, updated_at) VALUES
    ('mem-1', '${kAccount}', 'you', 'you/coffee', 'Takes coffee black', ${q(daysAgo(9))}, ${q(daysAgo(9))}),
    ('mem-2', '${kAccount}', 'people', 'people/dana@client.example', 'Dana is our lawyer', ${q(daysAgo(4))}, ${q(daysAgo(4))});
  INSERT INTO memory_decisions (entry_id, state, source, detail, quote, at) VALUES
    ('mem-1', 'stated', 'person', 'No sugar either', 'black, no sugar', ${q(daysAgo(9))}),
    ('mem-2', 'stated', 'person', 'Works at Lex & Co', 'Dana from Lex & Co', ${q(daysAgo(4))});
  INSERT INTO eras (id, account, kind, subject, title, summary, follows_id, created_at) VALUES
    ('era-deck', '${kAccount}', 'project', 'Board meeting', 'Preparing the board meeting', 'The deck and the numbers for the board.', NULL, ${q(daysAgo(3))}),
    ('era-lease', '${kAccount}', 'project', 'Office', 'Finding an office', NULL, NULL, ${q(daysAgo(200))});
  INSERT INTO era_evidence (chain_id, era_id, linked_at) VALUES
    ('${kAccount}|c1', 'era-deck', ${q(daysAgo(1))}), ('${kAccount}|c2', 'era-lease', ${q(daysAgo(190))});
  INSERT INTO gaps (id, account, subject, question, created_at, updated_at) VALUES
    ('gap-sam', '${kAccount}', 'sam@studio.example', 'Who is Sam (sam@studio.example)?', ${q(daysAgo(1))}, ${q(daysAgo(1))}),
    ('gap-lee', '${kAccount}', 'lee@bank.example', 'Who is Lee (lee@bank.example)?', ${q(daysAgo(1))}, ${q(daysAgo(1))});
`;

describe("the day, memory, questions and the voice and data settings in Chromium", () => {
  let kelm;
  let browser;
  let page;

  before(async () => {
    kelm = await startServe({ root: homeWithStore(kOwner, kStore) });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const railEntry = (name) => rail().locator("button.nav-item", { hasText: name });
  const check = async (root, name) => {
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.locator(root).first().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, root), [], `${name} at ${size.width}×${size.height}`);
      await shot(page, name, size);
    }
    await page.setViewportSize(sizes[0]);
  };

  test("the day shows the stored brief with its coverage note and the day line under it", async () => {
    await railEntry("The day").press("Enter");
    const day = page.locator(".day-view");
    await day.locator("h1 strong", { hasText: "the board deck" }).waitFor();
    assert.equal(await day.locator("h1").textContent(), "Dana is waiting on the board deck");
    await day.getByText("Not everything was read for this brief: calendar couldn’t be read (local-only mode).").waitFor();
    await day.getByText(new RegExp(`^Written .+ this ${kWrittenPart}$`)).waitFor();
    await day.locator(".spine-item", { hasText: "Send Dana the board deck" }).waitFor();
    await day.locator(".spine-item", { hasText: "Dana needs the board deck by Friday" }).waitFor();
    await day.locator(".day-strip", { hasText: /^That is the top of it\. Kelm has read \d of 2 conversations on this computer/ }).waitFor();
    await check(".day-view", "day");
    // "See the day" leads to the calendar, which has no local source.
    await day.getByRole("button", { name: "See the day" }).press("Enter");
    await page.locator(".calendar-view").getByText(/There is no local source for your calendar yet/).waitFor();
    await check(".calendar-view", "calendar-local");
  });

  test("a question answered from the keyboard lands in memory, and the rail's count follows", async () => {
    const questions = railEntry("Questions");
    await questions.locator(".nav-count", { hasText: "2" }).waitFor();
    await questions.press("Enter");
    const view = page.locator(".gaps-view");
    const field = view.getByLabel("Who is Sam (sam@studio.example)?");
    await field.waitFor();
    await check(".gaps-view", "questions");
    await field.focus();
    await page.keyboard.press("Enter");
    // A blank answer is not sent.
    assert.equal(await field.count(), 1);
    await page.keyboard.type("Our designer at the studio");
    await page.keyboard.press("Enter");
    await field.waitFor({ state: "detached" });
    await questions.locator(".nav-count", { hasText: "1" }).waitFor();
    await view.getByRole("button", { name: "Don't ask" }).press("Enter");
    await view.getByText(/^No open questions\./).waitFor();
    await questions.waitFor({ state: "detached" });

    await railEntry("Memory").press("Enter");
    const memory = page.locator(".memory-view");
    await memory.getByRole("button", { name: /Our designer at the studio/ }).waitFor();
  });

  test("memory opens an entry's quoted details, forgets one, and an era is ruled from the page", async () => {
    const memory = page.locator(".memory-view");
    await memory.getByRole("heading", { name: "Now", exact: true }).waitFor();
    await memory.getByRole("heading", { name: "Before", exact: true }).waitFor();
    const dana = memory.getByRole("button", { name: /Dana is our lawyer/ });
    await dana.focus();
    await page.keyboard.press("Enter");
    await memory.getByText("Works at Lex & Co “Dana from Lex & Co”").waitFor();
    // The summary stands with the founder's words it was kept from.
    const words = memory.locator(".memory-entry", { hasText: "Dana is our lawyer" }).getByText("Your words: “Dana from Lex & Co”");
    await words.waitFor();
    await check(".memory-view", "memory");

    const coffee = memory.locator(".memory-entry", { hasText: "Takes coffee black" });
    await coffee.getByRole("button", { name: "Forget" }).press("Enter");
    await coffee.waitFor({ state: "detached" });

    const era = memory.getByRole("button", { name: /Preparing the board meeting/ });
    await era.press("Enter");
    await memory.getByText(/^Current: its latest message was yesterday\.$/).waitFor();
    await memory.locator(".era-conversations", { hasText: "Deck for the board" }).waitFor();
    await memory.getByRole("button", { name: "Rename" }).press("Enter");
    const name = memory.getByLabel("New name");
    assert.ok(await name.evaluate((el) => el === document.activeElement), "the new name has the focus");
    await name.fill("Board meeting, March");
    await page.keyboard.press("Enter");
    await memory.getByRole("button", { name: /Board meeting, March/ }).waitFor();
    await memory.getByRole("button", { name: "Confirm" }).press("Enter");
    await memory.getByText("Board meeting · 1 conversation · Confirmed by you").waitFor();
    await memory.getByRole("button", { name: "Confirm" }).waitFor({ state: "detached" });
    await check(".memory-view", "memory-ruled");

    // A day is read at its noon in UTC; the era runs from three days ago to yesterday, so the
    // noon of two days ago lies inside it whatever the hour of the run.
    const day = memory.getByLabel("What was happening on");
    await day.fill(daysAgo(2).slice(0, 10));
    await memory.locator(".era-day-answer", { hasText: "Board meeting, March" }).waitFor();
  });

  test("the personalization, writing style and data sections load, save and say what they keep", async () => {
    await page.locator(".memory-view").getByRole("link", { name: "Settings › Your data" }).press("Enter");
    const sheet = page.getByRole("dialog", { name: "Settings" });
    const data = sheet.locator(".settings-section:not([hidden])");
    await data.getByText("conversations", { exact: true }).waitFor();
    await data.locator(".data-figure", { hasText: "conversations" }).locator("strong", { hasText: "2" }).waitFor();
    await data.getByRole("heading", { name: "What Kelm has been doing" }).waitFor();
    await data.getByRole("button", { name: "Catch up" }).waitFor();
    assert.equal(await data.getByRole("button", { name: "Catch up" }).isDisabled(), true);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"] .settings-section:not([hidden]) > *:not(.activity-record), [role="dialog"] .activity-record > *'), []);
      await shot(page, "settings-data", size);
    }
    await page.setViewportSize(sizes[0]);
    await data.getByRole("button", { name: /^Delete everything/ }).press("Enter");
    const confirm = page.getByRole("dialog", { name: "Delete everything?" });
    await confirm.getByText(/^This deletes every message, conversation and summary from this computer/).waitFor();
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });

    await sheet.getByRole("button", { name: "Personalization" }).press("Enter");
    const personal = sheet.locator(".settings-section:not([hidden])");
    const callMe = personal.getByPlaceholder("Your name, or nothing to let Kelm choose");
    await callMe.waitFor();
    await page.waitForFunction(() => !document.querySelector('input[placeholder="Your name, or nothing to let Kelm choose"]').disabled);
    await callMe.fill("Ada");
    await personal.getByRole("group", { name: "Traits" }).getByRole("button", { name: "Candid" }).press("Enter");
    await personal.getByText("Not saved yet").waitFor();
    await personal.getByRole("button", { name: "Save" }).press("Enter");
    await personal.getByText("Saved. Your next message uses it.").waitFor();
    const told = await personal.locator("pre.told").textContent();
    assert.match(told, /Ada/);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await personal.locator("h2").evaluate((h) => h.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, '[role="dialog"] .settings-section:not([hidden]) h2, [role="dialog"] .settings-section:not([hidden]) .pills'), []);
      await shot(page, "settings-personal", size);
    }
    await page.setViewportSize(sizes[0]);

    await sheet.getByRole("button", { name: "Writing style" }).press("Enter");
    const style = sheet.locator(".settings-section:not([hidden])");
    const voice = style.getByRole("checkbox", { name: "Write drafts in my voice" });
    await page.waitForFunction(() => [...document.querySelectorAll('input[type="checkbox"]')].some((c) => c.closest("label")?.textContent.includes("Write drafts in my voice") && !c.disabled));
    const was = await voice.isChecked();
    await voice.press("Space");
    await page.waitForFunction((before) => {
      const box = [...document.querySelectorAll('input[type="checkbox"]')].find((c) => c.closest("label")?.textContent.includes("Write drafts in my voice"));
      return box && box.checked !== before;
    }, was);
    if (!was) await style.getByText(/^No sent emails long enough to learn from yet\./).waitFor();
    await check('[role="dialog"] .settings-section:not([hidden])', "settings-style");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  });
});
