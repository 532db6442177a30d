// The frame's layout as a founder meets it in Chromium, at the two window sizes the page is drawn
// for, over a store with mail in it and a mailbox whose server refuses connections: the rail keeps
// every view whole below the wordmark, the floating problem-report button covers nothing of the
// view, long sentences stay in their boxes, the sun or moon never sits bright behind the view's
// text, and the Integrations sheet says how the last mail check went and keeps a connect's failure
// in view until the form is changed.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import path from "node:path";
import { homeWithMail, launchBrowser, pixelAt, seenProblems, shot, sizes, startServe, underneath } from "./lib.mjs";

// The generated mail's account, so that the mailbox connected here is the one the Mail view lists.
const kMailbox = "acct";

// The last line of a `kelm --call` is its answer.
function call(kelm, name, args = {}) {
  const run = spawnSync(kelm.program, ["--call", name, JSON.stringify(args)], { env: kelm.env, encoding: "utf8" });
  return JSON.parse(run.stdout.trim().split("\n").at(-1));
}

describe("the frame's layout in Chromium", () => {
  let kelm;
  let browser;
  let page;
  let failed;

  before(async () => {
    const root = homeWithMail(400);
    // A mailbox that synced a minute ago and whose server (a port nobody listens on) now refuses.
    const db = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
    const synced = new Date(Date.now() - 60_000).toISOString();
    execFileSync("sqlite3", [db, `INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at, imap_server)
      VALUES ('${kMailbox}', 'imap', 'ada@example.org', 'mail.${kMailbox}', '${synced}', '${synced}',
      '{"host":"127.0.0.1","port":9,"username":"ada@example.org"}')`]);
    kelm = await startServe({ root });
    const ran = call(kelm, "pass_now", { key: "mail" });
    assert.equal(ran.ok, true, JSON.stringify(ran));
    failed = call(kelm, "pass_status").value.find((p) => p.key === "mail");
    assert.equal(failed.lastOk, false, `the mail pass failed: ${JSON.stringify(failed)}`);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(sizes[0]);
    await page.goto(kelm.address);
    await page.waitForSelector(".app-frame");
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const nav = () => page.locator('nav[aria-label="Kelm"]');
  const show = (name) => nav().getByRole("button", { name, exact: true }).click();

  for (const size of sizes) {
    test(`the rail keeps every view whole below the wordmark at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      const look = () =>
        page.evaluate(() => {
          const list = document.querySelector('nav[aria-label="Kelm"]');
          const frame = list.getBoundingClientRect();
          const mark = document.querySelector(".wordmark").getBoundingClientRect();
          const foot = document.querySelector(".rail-foot").getBoundingClientRect();
          const items = [...list.querySelectorAll(".nav-item")].map((b) => ({ label: b.textContent, box: b.getBoundingClientRect() }));
          return {
            frame: { top: frame.top, bottom: frame.bottom },
            markBottom: mark.bottom,
            footTop: foot.top,
            whole: items.filter((i) => i.box.top >= frame.top - 0.5 && i.box.bottom <= frame.bottom + 0.5).map((i) => i.label),
            labels: items.map((i) => i.label),
          };
        });
      const top = await look();
      // Every view shows whole without scrolling: a list cut at its foot hides that there is more.
      assert.deepEqual(top.whole, top.labels, "every entry shows whole");
      assert.ok(top.frame.top >= top.markBottom - 0.5, `the list (from ${top.frame.top}) starts below the wordmark (to ${top.markBottom})`);
      assert.ok(top.frame.bottom <= top.footTop + 0.5, `the list (to ${top.frame.bottom}) ends above the foot (from ${top.footTop})`);
      assert.ok(top.labels.some((l) => l.startsWith("Memory")), "Memory is one of the views");
      assert.deepEqual(await seenProblems(page, ".rail"), []);
      // Scrolled as far as it goes, nothing slides under the wordmark.
      await nav().evaluate((n) => (n.scrollTop = n.scrollHeight));
      // The entries are compared within one reading: a rail count (what set-up still has to do)
      // may change between two readings while its checks come in.
      const end = await look();
      assert.deepEqual(end.whole, end.labels, "nothing moved out of view");
      assert.equal(end.labels.length, top.labels.length, "the same entries after scrolling");
      await shot(page, "layout-rail", size);
      await nav().evaluate((n) => (n.scrollTop = 0));
    });

    test(`the problem-report button covers nothing of the mail list at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await show("Mail");
      await page.locator("section.mail-view .mail-row").first().waitFor();
      const column = page.locator(".content");
      const height = await column.evaluate((c) => c.scrollHeight);
      for (let top = 0; top < Math.min(height, 6000); top += 240) {
        await column.evaluate((c, t) => (c.scrollTop = t), top);
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        assert.deepEqual(await underneath(page, ".report-button", ".content"), [], `scrolled to ${top}`);
      }
      await shot(page, "layout-mail-report-button", size);
      await column.evaluate((c) => (c.scrollTop = 0));
    });

    test(`a long search stays inside the mail list's head at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await show("Mail");
      const search = page.getByRole("searchbox", { name: "Search every message on this machine" });
      await search.fill(`invoice${"x".repeat(90)}`);
      await search.press("Enter");
      await page.locator(".mail-count", { hasText: "invoice" }).waitFor();
      assert.deepEqual(await seenProblems(page, ".mail-head"), []);
      await shot(page, "layout-long-search", size);
      await page.getByRole("button", { name: "Clear" }).click();
    });
  }

  for (const size of sizes) {
    test(`the moon at dusk is veiled behind the text it sits under at ${size.width}x${size.height}`, async () => {
      // A browser of its own: a fake clock holds for every page of a browser.
      const other = await launchBrowser();
      try {
        const dusk = await other.context.newPage();
        // 19:30 local, a dark ground: the orb is low on the left of its arc, behind the view at
        // 1280 wide and behind the rail at 800.
        const at = new Date();
        at.setHours(19, 30, 0, 0);
        await dusk.clock.install({ time: at });
        await dusk.setViewportSize(size);
        await dusk.goto(kelm.address);
        await dusk.waitForSelector(".app-frame");
        // The Mail view draws its list straight on the sky, with no card of its own behind it.
        await dusk.locator('nav[aria-label="Kelm"]').getByRole("button", { name: "Mail", exact: true }).click();
        await dusk.locator("section.mail-view .mail-row").first().waitFor();
        const orb = await dusk.locator(".sky-orb").boundingBox();
        const x = orb.x + orb.width / 2;
        const y = orb.y + orb.height / 2;
        const under = await dusk.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest(".rail, .content")?.className ?? null, [x, y]);
        assert.ok(under !== null && y > 112, `the orb (${x}, ${y}) is behind the rail or the view (${under})`);
        const { r, g, b } = await pixelAt(dusk, x, y);
        const light = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        assert.ok(light < 0.5, `the orb shows dim behind the light text of a dark ground (${light.toFixed(2)})`);
        await shot(dusk, "layout-dusk", size);
      } finally {
        await other.close();
      }
    });
  }

  for (const size of sizes) {
    test(`the Integrations sheet says the mailbox is not working, and a connect's failure stays in view until the form changes, at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
      const sheet = page.getByRole("dialog", { name: "Integrations" });
      await sheet.locator(".sheet-rail button", { hasText: "Mail" }).click();
      const row = sheet.locator("li.account", { hasText: "ada@example.org" });
      await row.waitFor();
      assert.match(await row.textContent(), /synced (now|\d+m)/);
      const line = sheet.locator(".mail-check");
      await line.waitFor();
      assert.equal(await line.textContent(), `Not working · ${failed.lastOutcome} · checked just now`);
      assert.match(await line.getAttribute("class"), /error/);
      assert.deepEqual(await seenProblems(page, ".sheet-pane"), []);
      await shot(page, "layout-integrations-not-working", size);

      const form = sheet.getByRole("form", { name: "Other mail (IMAP)" });
      await form.getByLabel("Email address").fill("someone.with.a.rather.long.address@imap-refuses.example.org");
      await form.getByLabel("Password", { exact: true }).fill("pw");
      await form.getByLabel("IMAP server").fill("127.0.0.1");
      await form.getByLabel("Port").fill("9");
      await form.getByRole("button", { name: "Connect mailbox" }).click();
      const error = form.locator(".error[role=alert]");
      await error.waitFor({ timeout: 30000 });
      const inView = await error.evaluate((e) => {
        const box = e.getBoundingClientRect();
        const pane = e.closest(".sheet-pane").getBoundingClientRect();
        return box.top >= pane.top - 0.5 && box.bottom <= Math.min(pane.bottom, innerHeight) + 0.5;
      });
      assert.ok(inView, "the failure is in view under its button");
      assert.deepEqual(await seenProblems(page, ".sheet-pane form[aria-label='Other mail (IMAP)'] .error"), []);
      await shot(page, "layout-integrations-connect-failed", size);
      await form.getByLabel("Port").fill("993");
      assert.equal(await error.count(), 0, "the failure goes once the form is changed");
      await sheet.getByRole("button", { name: "Close" }).click();
    });
  }
});
