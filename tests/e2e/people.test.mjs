// The People and Calendar views in Chromium against kelm --serve signed in to the account service
// stand-in, which holds 300 contacts and a week of events. Checked at the two window sizes the
// page is drawn for: what is drawn inside the window and not cut off, where the focus goes, and
// what the keyboard reaches; the orbit stays responsive while it lays 300 people out.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeHome, openPage, seenProblems, shot, sizes, startAccountService, startServe } from "./lib.mjs";

const kOwner = "founder@acme.io";
const kSignedIn = {
  user: { id: "user-1", email: kOwner, name: "Ada Founder", emails: [kOwner] },
  org: { id: "org-1", name: "Example Ltd" },
  scopes: ["openid", "kelm.me.read", "kelm.contacts.read", "kelm.calendar.read"],
  client_id: "kelm-desktop",
};

const ago = (days) => new Date(Date.now() - days * 86400000).toISOString();
const kFirst = ["Ada", "Ben", "Cleo", "Dan", "Eve", "Finn", "Gia", "Hal", "Ivy", "Jon", "Kai", "Lea", "Max", "Nia", "Oli"];
const kLast = ["Archer", "Baker", "Carter", "Dalton", "Ellis", "Fisher", "Grant", "Hughes", "Irving", "Jensen", "Keller", "Lowe", "Moreno", "Novak", "Ortiz", "Price", "Quinn", "Reyes", "Stone", "Turner"];
const kStrengths = ["strong", "medium", "weak", null, "automated"];
const kCompanies = ["Acme", "Globex", "Initech", "Independent", "Umbrella", "Stealth"];

const contact = (i) => ({
  id: `c${i}`,
  name: i === 7 ? null : `${kFirst[i % kFirst.length]} ${kLast[Math.floor(i / kFirst.length) % kLast.length]}`,
  email: `person${i}@example.com`,
  company: kCompanies[i % kCompanies.length],
  role: i % 3 === 0 ? "Partner" : "Engineer",
  headline: null,
  avatar_url: null,
  linkedin_url: null,
  tags: [],
  source: "email",
  relationship_strength: kStrengths[i % kStrengths.length],
  enrichment_status: i % 2 ? "completed" : "pending",
  email_count: i % 4 === 0 ? null : (i % 40) + 1,
  last_interaction_at: ago(i % 90),
  created_at: ago(120),
  updated_at: ago(1),
  phone: null,
  notes: i === 1 ? "Met at the offsite in March." : null,
  stats: { email_count: (i % 40) + 1, open_task_count: 0, last_email_at: null },
});

const at = (days, hour) => {
  const d = new Date();
  d.setDate(d.getDate() + days);
  d.setHours(hour, 0, 0, 0);
  return d.toISOString();
};
// The service reads the calendar from the start of today, UTC.
const kWindowFrom = `${new Date().toISOString().slice(0, 10)}T00:00:00.000Z`;
const kEvents = [
  { id: "e1", title: "Board prep", location: "Room 2", description: null, start_at: at(0, 9), end_at: at(0, 10), is_all_day: false, status: "confirmed",
    organizer: { name: "Dana", email: "dana@client.example" }, participants: ["a@x.example", "b@x.example", "c@x.example", "d@x.example", "e@x.example"], html_link: null },
  { id: "e2", title: null, location: null, description: null, start_at: at(1, 14), end_at: at(1, 15), is_all_day: false, status: "tentative",
    organizer: "sam@studio.example", participants: [], html_link: null },
  { id: "e3", title: "Offsite", location: "Lisbon", description: null, start_at: at(3, 0), end_at: at(4, 0), is_all_day: true, status: "confirmed",
    organizer: null, participants: [], html_link: null },
];

describe("the People and Calendar views in Chromium, signed in", () => {
  let service;
  let kelm;
  let browser;
  let page;

  before(async () => {
    const root = makeHome();
    service = await startAccountService(root, {
      account: kSignedIn,
      contacts: Array.from({ length: 300 }, (_, i) => contact(i)),
      events: kEvents,
      calendarWindow: { from: kWindowFrom, to: null },
      pageSize: 50,
    });
    kelm = await startServe({ root, localOnly: false, extraEnv: service.env });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    assert.equal(await service?.stop(), 0);
  });

  const railEntry = (name) => page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: name });
  const view = () => page.locator(".people-view");

  test("the orbit lays out every person the stand-in holds and stays responsive", async () => {
    await railEntry("People").press("Enter");
    await view().locator(".orbit-node").first().waitFor({ timeout: 30000 });
    // Every page was read: 240 people and 60 automated senders, hidden until asked for.
    await view().getByText("60 automated · ").waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".orbit-node").length === 240);
    // While the layout runs, the page still answers at once.
    const latency = await page.evaluate(() => new Promise((done) => {
      const start = performance.now();
      setTimeout(() => done(performance.now() - start), 0);
    }));
    assert.ok(latency < 250, `a timer waited ${latency} ms while the orbit laid out`);
    await page.waitForTimeout(1500);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".people-view .view-head, .people-bands, .orbit-column > h2, .orbit-column > p, .orbit-recentre, .orbit-legend"), []);
      await shot(page, "people-orbit", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("a person chosen from the keyboard opens the dossier with the service's detail", async () => {
    const node = view().locator('.orbit-node[aria-label^="Ben Archer,"]');
    assert.match(await node.getAttribute("aria-label"), /^Ben Archer, medium(, gone quiet)?, last touch \w+$/);
    await node.focus();
    await page.keyboard.press("Enter");
    const dossier = page.getByRole("complementary", { name: "About Ben Archer" });
    await dossier.getByText("Met at the offsite in March.").waitFor();
    await dossier.locator("dd", { hasText: "2" }).first().waitFor();
    await dossier.evaluate((d) => d.scrollIntoView({ block: "start" }));
    assert.deepEqual(await seenProblems(page, ".dossier"), []);
    // Tab moves on to the next person in the orbit.
    await node.focus();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("orbit-node")), true);
  });

  test("the index jumps by letter, a band and a search narrow it, and the lens is kept", async () => {
    await view().getByRole("tab", { name: "02 · The Index" }).press("Enter");
    await view().getByRole("heading", { name: "The index" }).waitFor();
    const jump = view().getByRole("button", { name: "Jump to S" });
    await jump.press("Enter");
    await view().locator('[data-letter="S"].lit').waitFor();
    assert.equal(await view().getByRole("button", { name: "Jump to Z" }).isDisabled(), true);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".people-view .view-head, .people-bands, .jump-bar"), []);
      await shot(page, "people-index", size);
    }
    await page.setViewportSize(sizes[0]);

    await view().getByLabel("Search contacts").fill("Archer");
    await view().getByRole("button", { name: /^Weak/ }).press("Enter");
    await view().getByText(/^Nobody here matches “Archer”\.$|Archer, /).first().waitFor();
    await view().getByLabel("Search contacts").fill("zzz");
    await view().getByText("Nobody here matches “zzz”.").waitFor();

    await page.reload();
    await page.waitForSelector(".app-frame");
    await railEntry("People").press("Enter");
    await view().getByRole("heading", { name: "The index" }).waitFor();
  });

  test("the calendar lists the coming events by day with their people", async () => {
    await railEntry("Calendar").press("Enter");
    const calendar = page.locator(".calendar-view");
    await calendar.getByText("Board prep").waitFor();
    await calendar.getByText("3 events · 3 days").waitFor();
    await calendar.getByText("Room 2 · Dana").waitFor();
    await calendar.getByText("a@x.example, b@x.example +3").waitFor();
    await calendar.locator(".calendar-event.tentative", { hasText: "Untitled" }).waitFor();
    await calendar.getByText("All day").waitFor();
    // The window's day as the page's own locale writes a short date.
    const windowDay = await page.evaluate((from) => {
      const date = new Date(from);
      const year = date.getFullYear() === new Date().getFullYear() ? {} : { year: "numeric" };
      return new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", ...year }).format(date);
    }, kWindowFrom);
    await calendar.getByText(`Everything from the start of ${windowDay}, UTC`, { exact: true }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await calendar.evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".calendar-view"), []);
      await shot(page, "calendar", size);
    }
    await page.setViewportSize(sizes[0]);
    await calendar.getByRole("button", { name: "Refresh" }).press("Enter");
    await calendar.getByRole("button", { name: "checked just now" }).waitFor();
  });
});
