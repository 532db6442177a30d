// The Mail view over a large store in Chromium: fifty pages of "Older mail" keep the number of row
// elements in the document bounded, every row stays reachable by scrolling and by the keyboard,
// a pass that ends while the founder walks the list does not take the view back to where it stood
// when the pass's new page was read, and a conversation opened deep in the list gives the focus and
// the scroll position back.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { homeWithMail, launchBrowser, listedRows, openBridge, screens, seenProblems, startServe } from "./lib.mjs";

const kPages = 50;
const kMessages = 12_000;
// What a window of 1280×860 can need at once: the rows in view and a window's height of rows
// above and below, in blocks of fifty.
const kMostDrawn = 250;

describe("the mail view over a large store", () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startServe({ root: homeWithMail(kMessages) });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.goto(server.address);
    await page.locator(".rail-foot").waitFor();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const drawn = () => page.locator("section.mail-view .mail-row").count();
  const settle = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));
  // The list's scroll position once it stops moving: a block drawn for the first time is measured
  // a frame or more later, and the list then moves to keep the rows in view where they were.
  const steadyTop = async () => {
    const top = () => page.evaluate(() => document.querySelector(".content").scrollTop);
    let before = await top();
    for (let tries = 0; tries < 20; tries += 1) {
      await settle();
      const now = await top();
      if (now === before) return now;
      before = now;
    }
    return before;
  };
  const inView = (locator) =>
    locator.evaluate((e) => {
      const box = e.getBoundingClientRect();
      const column = document.querySelector(".content").getBoundingClientRect();
      return box.height > 0 && box.top >= column.top - 0.5 && box.bottom <= Math.min(innerHeight, column.bottom) + 0.5;
    });

  test("fifty pages of older mail keep the drawn rows bounded, the keyboard and the way back", async () => {
    await page.getByRole("navigation", { name: "Kelm" }).getByRole("button", { name: "Mail", exact: true }).click();
    const view = page.locator("section.mail-view");
    await view.getByRole("heading", { name: "Inbox", level: 1 }).waitFor();
    await view.locator(".mail-row").first().waitFor();
    const older = view.getByRole("button", { name: "Older mail" });
    const elements = () => page.evaluate(() => document.querySelectorAll("*").length);
    let most = 0;
    // The baseline is taken once the drawn rows have reached their window's full size: blocks not
    // drawn yet are boxes of an estimated height, so the first pages draw fewer rows than later ones.
    const kBaseline = 5;
    let firstPage = 0;
    for (let n = 1; n <= kPages; n += 1) {
      // From the keyboard: the blocks above are measured as they are drawn, so the button can move
      // between a mouse's press and its release on a busy machine, and the press alone is no click.
      await older.press("Enter");
      await view.locator(".mail-count", { hasText: `${((n + 1) * 200).toLocaleString("en-US")} shown` }).waitFor({ timeout: 30000 });
      await settle();
      most = Math.max(most, await drawn());
      if (n === kBaseline) firstPage = await elements();
    }
    assert.equal(await listedRows(page), (kPages + 1) * 200);
    assert.ok(most <= kMostDrawn, `at most ${kMostDrawn} rows are drawn at once after a page (${most})`);
    // One empty box per block of fifty rows is all that grows.
    const last = await elements();
    assert.ok(
      last <= firstPage + ((kPages - kBaseline) * 200) / 50 + 200,
      `the document stays flat: ${firstPage} elements after ${kBaseline + 1} pages, ${last} after ${kPages + 1}`,
    );

    // The keyboard walks up from the end across blocks; the focused row is always in view. A pass
    // ends at every step, as passes do while the founder reads: the page reads the list's first
    // page again and keeps the rows in view where they stand, while the focus moves on.
    const bridge = await openBridge(page, server.token);
    await older.focus();
    for (let step = 0; step < 120; step += 1) {
      await bridge.send({ t: "invoke", id: `pass-${step}`, cmd: "pass_now", args: { key: "quest" } });
      await page.keyboard.press("Shift+Tab");
      const focused = page.locator(":focus");
      assert.equal(await focused.evaluate((e) => e.classList.contains("row-open")), true, `step ${step}: a row has the focus`);
      // A block above drawn for the first time is measured and the list moves to keep the row in
      // place: the row is judged once that has settled.
      let shown = await inView(focused);
      for (let tries = 0; !shown && tries < 10; tries += 1) {
        await settle();
        shown = await inView(focused);
      }
      const where = shown ? "" : await focused.evaluate((e) => {
        const row = e.getBoundingClientRect();
        const column = document.querySelector(".content");
        return ` (row from ${Math.round(row.top)} to ${Math.round(row.bottom)} px, column scrolled ${column.scrollTop} px)`;
      });
      assert.ok(shown, `step ${step}: the focused row is in view${where}`);
    }
    assert.ok((await drawn()) <= kMostDrawn, `walking keeps the drawn rows bounded (${await drawn()})`);
    const chosen = page.locator(":focus");
    const id = await chosen.evaluate((e) => e.closest(".mail-row").dataset.id);
    const top = await steadyTop();
    assert.ok(top > 100_000, `the chosen row is deep in the list (scrolled ${top} px)`);
    const rowTop = (locator) => locator.evaluate((e) => Math.round(e.closest(".mail-row").getBoundingClientRect().top));
    const stood = await rowTop(chosen);

    // Its conversation opens and closes by keyboard; the list stands where it stood.
    await page.keyboard.press("Enter");
    const conversation = view.getByRole("article", { name: "Conversation" });
    await conversation.waitFor();
    await page.keyboard.press("Escape");
    await conversation.waitFor({ state: "detached" });
    const back = page.locator(":focus");
    assert.equal(await back.evaluate((e) => e.closest(".mail-row")?.dataset.id), id, "the row it was opened from has the focus again");
    // Where the row stands, not the scroll position: passes that end meanwhile may measure or read
    // rows above again, and the list then keeps its rows where the founder sees them.
    await steadyTop();
    assert.equal(await rowTop(back), stood, "the row stands where it stood in the list");
    assert.ok(await inView(back), "the selected row is in view");
    assert.deepEqual(await seenProblems(page, `.mail-row[data-id="${id}"]`), []);
    await page.screenshot({ path: path.join(screens, "mail-paged-1280x860.png") });

    // Back at the top, the newest rows and their heading are drawn again.
    await page.evaluate(() => {
      document.querySelector(".content").scrollTop = 0;
    });
    await settle();
    const heading = view.locator(".day-heading").first();
    assert.ok(await inView(heading), "the first day heading is drawn at the top");
    assert.ok((await drawn()) <= kMostDrawn, `the top draws a bounded number of rows (${await drawn()})`);
  });
});
