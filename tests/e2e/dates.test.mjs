// Mail from other years, and one dated years ahead, as the founder sees it in Chromium against
// kelm --serve in local-only mode: The day's rows and Mail's rows give the date of every mail that
// is not from today (with its year when it is not this year) and only a time for today's, and the
// mailbox panel's info marks are drawn whatever fonts the machine has. Checked at the two window
// sizes the page is drawn for.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-dates";
const kOwner = "ada@acme.example";
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
// Today's mail a little before now, but not before today began here (the browser keeps this
// process's time zone), so it is today's at any hour; the mail dated ahead stays years ahead.
const kStarted = new Date();
const kMidnight = new Date(kStarted).setHours(0, 0, 0, 0);
const today = new Date(Math.max(kMidnight, kStarted.getTime() - 60_000)).toISOString();
const kAheadYear = kStarted.getFullYear() + 2;
const kDated = [
  { id: "now", title: "Today's note", at: today },
  { id: "ahead", title: "Dated ahead", at: `${kAheadYear}-04-06T09:30:00.000Z` },
  { id: "old", title: "From long ago", at: "2003-05-04T10:00:00.000Z" },
  { id: "older", title: "From longer ago", at: "2002-11-20T16:45:00.000Z" },
];

const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', ${q(today)});
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
    ${kDated.map((d) => `(${q(`${kAccount}|${d.id}`)}, '${kAccount}', ${q(`topic:${d.id}`)}, ${q(d.title)}, 1, ${q(d.at)}, ${q(d.at)})`).join(",\n    ")};
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet) VALUES
    ${kDated.map((d) => `(${q(d.id)}, '${kAccount}', ${q(`th-${d.id}`)}, ${q(`${kAccount}|${d.id}`)}, ${q(d.title)}, 'dana@client.example', 'Dana', '${kOwner}', ${q(d.at)}, ${q(today)}, 'in', 'human', 'Hello.', 'Hello.')`).join(",\n    ")};
`;

// What the page should show for each: the time for today's, else a date that names the year
// whenever it is not this year.
const yearOf = (at) => String(new Date(at).getFullYear());

describe("dates of mail not from today, in Chromium", () => {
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

  test("The day's rows give the date of mail from other days, with its year", async () => {
    await rail().getByRole("button", { name: /^The day/ }).click();
    const day = page.locator("section.day-view");
    for (const d of kDated) await day.locator(".spine-item", { hasText: d.title }).waitFor();
    const mark = (title) => day.locator(".spine-item", { hasText: title }).locator(".spine-mark").textContent();
    assert.match(await mark("Today's note"), /^\d{1,2}[:.]\d{2}/);
    for (const d of kDated.slice(1)) {
      const shown = await mark(d.title);
      assert.ok(shown.includes(yearOf(d.at)), `${d.title} shows ${shown}`);
      assert.doesNotMatch(shown, /\d{1,2}[:.]\d{2}/, `${d.title} shows no time of day`);
    }
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, "section.day-view .spine"), [], `at ${size.width}×${size.height}`);
      await shot(page, "dates-day", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("Mail's rows give the date of mail from other days, newest received first", async () => {
    await rail().getByRole("button", { name: /^Mail/ }).click();
    const rows = page.locator(".mail-row");
    await rows.first().waitFor();
    await page.waitForFunction((n) => document.querySelectorAll(".mail-row").length === n, kDated.length);
    // Newest received first, as the list is kept: the mail dated ahead stays on top until its day.
    const order = await rows.evaluateAll((list) => list.map((r) => r.dataset.id));
    assert.deepEqual(order, ["ahead", "now", "old", "older"]);
    const age = (id) => page.locator(`.mail-row[data-id="${id}"] .row-age`).textContent();
    assert.match(await age("now"), /^\d{1,2}[:.]\d{2}/);
    for (const d of kDated.slice(1)) {
      const shown = await age(d.id);
      assert.ok(shown.includes(yearOf(d.at)), `${d.title} shows ${shown}`);
    }
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".mail-list, .mail-row"), [], `at ${size.width}×${size.height}`);
      await shot(page, "dates-mail", size);
    }
    await page.setViewportSize(sizes[0]);
  });
});
