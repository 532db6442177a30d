// The Suggested view and the evidence behind an entry, as a founder meets them in Chromium against
// kelm --serve in local-only mode, on a store holding a few conversations and what was read out of
// them. Checked at the two window sizes the page is drawn for: what is drawn inside the window
// and not cut off, where the focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-e2e";
const kOwner = "founder@acme.io";

// The conversations are a few days old: reading them first ages the ledger, and an older fixture
// would see its asks retired for their silence.
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString().slice(0, 10);
const kDay1 = daysAgo(3);
const kDay2 = daysAgo(2);

// Two conversations with Dana and a landlord, and what the ledger holds of them: the founder's
// two asks (one whose message has since changed), Dana's promise, and an ask the founder ruled
// done. Kelm found the deck twice, once after it had been closed.
const kLedger = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '${kDay1}T00:00:00.000Z');
  INSERT INTO chains (id, account, key, title, message_count, last_message_at, extracted_at, extracted_model, extracted_through_at) VALUES
    ('${kAccount}|c1', '${kAccount}', 'topic:deck', 'Deck for the board', 2, '${kDay2}T09:00:00.000Z',
     '${kDay1}T11:00:00.000Z', 'llama3.1:8b', '${kDay1}T10:00:00.000Z'),
    ('${kAccount}|c2', '${kAccount}', 'topic:lease', 'Lease', 1, '${kDay1}T08:00:00.000Z', NULL, NULL, NULL);
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet) VALUES
    ('m1', '${kAccount}', 'th1', '${kAccount}|c1', 'Deck for the board', 'dana@client.example', 'Dana', '${kOwner}',
     '${kDay1}T10:00:00.000Z', 't', 'in', 'human',
     'Hi,\nCould you send the deck\nby Friday? I will send my notes on the numbers tonight.\nDana', 'Hi, could you send the deck'),
    ('m2', '${kAccount}', 'th1', '${kAccount}|c1', 'Re: Deck for the board', 'dana@client.example', 'Dana', '${kOwner}',
     '${kDay2}T09:00:00.000Z', 't', 'in', 'human', 'Any news on the deck?', 'Any news on the deck?'),
    ('m3', '${kAccount}', 'th2', '${kAccount}|c2', 'Lease', 'landlord@flats.example', NULL, '${kOwner}',
     '${kDay1}T08:00:00.000Z', 't', 'in', 'human', 'The lease is attached. Nothing else for now.', NULL);
  INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, evidence_message_id, owed_by,
                           ball_in_court, due_raw, confidence, first_seen_at, last_seen_at) VALUES
    ('o-deck', '${kAccount}', '${kAccount}|c1', 'Send Dana the board deck', 'Could you send the deck by Friday?', 'm1',
     '${kOwner}', 'me', 'by Friday', 0.93, '${kDay1}T11:00:00.000Z', '${kDay2}T11:00:00.000Z'),
    ('o-lease', '${kAccount}', '${kAccount}|c2', 'Sign the lease', 'Please sign the lease (page 3) today?', 'm3',
     '${kOwner}', 'me', NULL, 0.8, '${kDay1}T11:00:00.000Z', '${kDay1}T11:00:00.000Z'),
    ('o-notes', '${kAccount}', '${kAccount}|c1', 'Dana sends her notes', 'I will send my notes', 'm1',
     'dana@client.example', 'them', 'tonight', 0.9, '${kDay1}T11:00:00.000Z', '${kDay1}T11:00:00.000Z'),
    ('o-intro', '${kAccount}', '${kAccount}|c2', 'Introduce the landlord to Sam', 'The lease is attached', 'm3',
     '${kOwner}', 'me', NULL, 0.7, '${kDay1}T11:00:00.000Z', '${kDay1}T11:00:00.000Z');
  INSERT INTO obligation_decisions (obligation_id, verdict, source, note, housekeeping, at) VALUES
    ('o-deck', 'open', 'kelm', NULL, 0, '${kDay1}T11:00:00.000Z'),
    ('o-deck', 'done', 'kelm', NULL, 0, '${kDay1}T12:00:00.000Z'),
    ('o-deck', 'open', 'kelm', '[stale] Dana asked again', 0, '${kDay2}T11:00:00.000Z'),
    ('o-intro', 'done', 'person', NULL, 0, '${kDay1}T13:00:00.000Z');
  INSERT INTO extractions (account, chain_id, action_text, evidence_quote, accepted, guard, model, at) VALUES
    ('${kAccount}', '${kAccount}|c1', 'a', 'q', 1, NULL, 'llama3.1:8b', '2000-01-01T00:00:00.000Z'),
    ('${kAccount}', '${kAccount}|c1', 'a', 'q', 0, 'verbatim', 'llama3.1:8b', '2000-01-01T00:00:00.000Z');
`;

describe("the Suggested view in Chromium", () => {
  let kelm;
  let browser;
  let page;

  before(async () => {
    kelm = await startServe({ root: homeWithStore(kOwner, kLedger) });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const view = () => page.locator(".suggested-view");
  const entry = (text) => view().locator(".ledger-entry", { hasText: text });
  const lens = (name) => view().getByRole("group", { name: "Which suggestions" }).getByRole("button", { name: new RegExp(`^${name}`) });

  test("the rail counts the founder's open asks and the view lists them with their tags", async () => {
    const suggested = rail().locator("button.nav-item", { hasText: "Suggested" });
    await suggested.locator(".nav-count", { hasText: "2" }).waitFor();
    await suggested.click();
    await entry("Send Dana the board deck").waitFor();
    assert.equal(await lens("Your move").getAttribute("aria-pressed"), "true");
    assert.equal((await lens("Your move").locator(".nav-count").textContent()).trim(), "2");
    assert.equal((await lens("Their move").locator(".nav-count").textContent()).trim(), "1");
    assert.equal((await lens("Decided").locator(".nav-count").textContent()).trim(), "1");
    assert.equal(await view().locator(".ledger-entry").count(), 2);
    const tags = await entry("Send Dana the board deck").locator(".ledger-tags").textContent();
    for (const part of ["your move", "Deck for the board", "by Friday"]) assert.ok(tags.includes(part), `${part} in ${tags}`);
    // Signed out: nothing offers to add a task.
    assert.equal(await view().getByRole("button", { name: "Add as task" }).count(), 0);
    await view().getByText("Kelm has considered 2 possible obligations and kept 1.").waitFor();
    await view().getByText("1 set aside — their quote is not in the mail.").waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".suggested-view .ledger-entry, .suggested-view .view-head, .ledger-lenses"), []);
      await shot(page, "suggested", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("a ruling made from the keyboard moves the entry to Decided, and Reopen brings it back", async () => {
    const done = entry("Sign the lease").getByRole("button", { name: "Done" });
    await done.focus();
    await page.keyboard.press("Enter");
    await view().getByRole("status").getByText("Marked done.").waitFor();
    await entry("Sign the lease").waitFor({ state: "detached" });
    assert.equal((await lens("Your move").locator(".nav-count").textContent()).trim(), "1");

    await lens("Decided").click();
    const ruled = entry("Sign the lease");
    await ruled.getByText("you marked this done").waitFor();
    assert.equal(await ruled.getByRole("button", { name: "Done" }).count(), 0);
    await ruled.getByRole("button", { name: "Reopen" }).click();
    await view().getByRole("status").getByText("Reopened.").waitFor();
    await lens("Decided").click();
    assert.equal(await lens("Your move").getAttribute("aria-pressed"), "true");
    await entry("Sign the lease").getByText("you reopened this").waitFor();
  });

  test("reading the conversations without a local model says why on the trouble line", async () => {
    const button = view().getByRole("button", { name: "Read my conversations" });
    await button.click();
    const trouble = view().getByRole("alert");
    await trouble.waitFor({ timeout: 30000 });
    assert.notEqual((await trouble.textContent()).trim(), "");
    await button.waitFor();
    assert.equal(await button.isEnabled(), true);
    // The list stays as it was.
    await entry("Send Dana the board deck").waitFor();
  });

  test("the evidence re-checks its quote across a line break, lists the conversation and every decision", async () => {
    await entry("Send Dana the board deck").locator(".ledger-claim").click();
    const evidence = page.locator(".evidence-view");
    await evidence.getByRole("heading", { level: 1, name: "Send Dana the board deck" }).waitFor();
    await evidence.getByText(/^Found, word for word, in the message below/).waitFor();
    assert.equal(await evidence.locator(".evidence-message mark").textContent(), "Could you send the deck\nby Friday?");
    await evidence.getByText("“by Friday” — which names no single date, so Kelm resolved none rather than guessing one.").waitFor();
    await evidence.getByText(/1 message has arrived since, and this row does not account for it\.$/).waitFor();
    assert.equal(await evidence.getByText("after Kelm last read this").count(), 1);
    const decisions = await evidence.locator(".evidence-decisions li").allTextContents();
    assert.equal(decisions.length, 3);
    assert.match(decisions[0], /Kelm found this in the conversation\./);
    assert.match(decisions[1], /Kelm read the conversation as saying this was done\./);
    assert.match(decisions[2], /Kelm found it again after it had been closed\.Dana asked again$/);
    // Kelm ruled on it, closing it and then finding it again: its standing says so, not that nobody
    // ruled.
    const standing = evidence.locator(".evidence-facts > div", { has: page.locator("dt", { hasText: "Standing" }) }).locator("dd");
    assert.equal((await standing.textContent()).trim(), "Kelm holds this open: it found the ask again after it had been closed.");
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const part of [".evidence-head", ".evidence-claim", ".evidence-source", ".evidence-history"]) {
        await page.locator(part).evaluate((p) => p.scrollIntoView({ block: "start" }));
        assert.deepEqual(await seenProblems(page, `${part} > *:not(.evidence-panel):not(details), ${part} summary`), [], part);
      }
      await page.locator(".evidence-head").evaluate((p) => p.scrollIntoView({ block: "start" }));
      await shot(page, "evidence", size);
    }
    await page.setViewportSize(sizes[0]);

    // A message of the conversation opens in a dialog that holds the focus; Escape closes it.
    const later = evidence.locator(".evidence-messages button", { hasText: "Re: Deck for the board" });
    await later.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Re: Deck for the board" });
    await dialog.getByText("Any news on the deck?").waitFor();
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), "the focus is inside the dialog");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await evidence.getByRole("button", { name: "← Suggested" }).click();
    await entry("Send Dana the board deck").waitFor();
  });

  test("an entry whose message changed says its quote is no longer there, and a ruling there reads it again", async () => {
    await entry("Sign the lease").locator(".ledger-claim").click();
    const evidence = page.locator(".evidence-view");
    await evidence.getByText(/^Not found in the copy this machine holds\./).waitFor();
    assert.equal(await evidence.locator(".evidence-message mark").count(), 0);
    await evidence.getByText("Kelm has no record of reading this conversation.").waitFor();
    await evidence.getByRole("button", { name: "Not mine" }).click();
    await evidence.getByText("You said this is not owed.").waitFor();
    await evidence.getByRole("button", { name: "Reopen" }).waitFor();
    await evidence.locator(".evidence-decisions").getByText("You said this was never yours.").waitFor();
    await evidence.getByRole("button", { name: "← Suggested" }).click();
    await view().getByRole("status").getByText("Ruled not yours. It is under “Decided”, and reopening it works.").waitFor();
  });

  test("a second tab's ruling shows in this tab's rail count once the founder comes back to it", async () => {
    // The Suggested count of a tab's rail; a count of none is drawn as no count at all.
    const suggestedCount = (tab) =>
      tab.evaluate(() => {
        const item = [...document.querySelectorAll('nav[aria-label="Kelm"] button.nav-item')].find((b) => b.textContent.startsWith("Suggested"));
        return Number(item?.querySelector(".nav-count")?.textContent.trim() ?? 0);
      });
    const second = await openPage(browser, kelm.address);
    try {
      const rail2 = second.locator('nav[aria-label="Kelm"]');
      await rail2.locator("button.nav-item", { hasText: "Suggested" }).click();
      const other = second.locator(".suggested-view");
      const done = other.getByRole("button", { name: "Done" }).first();
      await done.waitFor();
      const before = await suggestedCount(second);
      assert.ok(before >= 1, `an open ask to rule on (${before})`);
      await done.click();
      await other.getByRole("status").getByText("Marked done.").waitFor();
      // Back to the first tab: its count follows what the other one did, without a reload. Headless
      // Chromium moves no window focus between tabs, so the focus a desktop browser gives the tab
      // the founder returns to is given here.
      await page.bringToFront();
      await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
      await page.waitForFunction(
        (want) => {
          const item = [...document.querySelectorAll('nav[aria-label="Kelm"] button.nav-item')].find((b) => b.textContent.startsWith("Suggested"));
          return Number(item?.querySelector(".nav-count")?.textContent.trim() ?? 0) === want;
        },
        before - 1,
        { timeout: 15000 },
      );
      for (const size of sizes) {
        await page.setViewportSize(size);
        assert.deepEqual(await seenProblems(page, 'nav[aria-label="Kelm"]'), []);
      }
      await page.setViewportSize(sizes[0]);
    } finally {
      await second.close();
    }
  });
});
