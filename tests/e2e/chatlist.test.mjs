// The chat view's list of stored conversations when the founder has many, in Chromium against
// kelm --serve: the newest fifty are listed, and "Show older conversations" brings the next ones
// from the keyboard, the focus on the first of them. Checked at the two window sizes the page is
// drawn for: what is drawn inside the window and not cut off, where the focus goes.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-list";
const kOwner = "ada@acme.example";
const kThreads = 120;

// Conversation n was last touched n minutes after the first: 120 is the newest.
const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-01-01T00:00:00.000Z');
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, approved_at, created_at, updated_at)
  VALUES ('cos-1', '${kAccount}', 'Kelm', 'cos', 'Chief of staff', 'You are Kelm.', 'pipeline', 'default', 'founder',
          '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${kThreads})
  INSERT INTO chat_threads (id, account, agent_id, title, created_at, updated_at)
  SELECT printf('t%03d', i), '${kAccount}', 'cos-1', 'Conversation ' || i, '2026-02-01T09:00:00.000Z',
         strftime('%Y-%m-%dT%H:%M:%S.000Z', '2026-02-01T09:00:00', '+' || i || ' minutes') FROM n;
`;

describe("the chat view's conversations when there are many", () => {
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

  const view = () => page.locator(".chat-view");
  const entries = () => view().locator(".chat-thread-open");
  const titles = () => view().locator(".chat-thread-title").allTextContents();
  const older = () => view().getByRole("button", { name: "Show older conversations" });
  const focusedTitle = () => page.evaluate(() => document.activeElement?.querySelector(".chat-thread-title")?.textContent ?? null);
  // The focused element lies whole inside the window and inside every ancestor that scrolls.
  const focusedInView = () => page.evaluate(() => {
    const el = document.activeElement;
    const box = el.getBoundingClientRect();
    if (box.top < 0 || box.left < 0 || box.bottom > innerHeight || box.right > innerWidth) return false;
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (!/auto|scroll/.test(getComputedStyle(a).overflowY)) continue;
      const view = a.getBoundingClientRect();
      if (box.top < view.top - 0.5 || box.bottom > view.bottom + 0.5) return false;
    }
    return true;
  });

  test("lists the newest fifty, and the older ones page by page from the keyboard", async () => {
    await page.keyboard.press("Control+k");
    await page.getByRole("textbox", { name: "Search commands" }).fill("chat kelm");
    await page.keyboard.press("Enter");
    await view().locator(".chat-thread-title", { hasText: /^Conversation 120$/ }).waitFor();
    assert.equal(await entries().count(), 50);
    assert.deepEqual((await titles()).slice(0, 2), ["Conversation 120", "Conversation 119"]);
    assert.equal((await titles()).at(-1), "Conversation 71");

    for (const size of sizes) {
      await page.setViewportSize(size);
      if (size === sizes[1]) {
        // In the narrow window the conversations open from the header.
        const toggle = view().getByRole("button", { name: "Conversations" });
        if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
      }
      await older().scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, ".chat-side"), [], `the list at ${size.width}×${size.height}`);
      await shot(page, "chat-list-older", size);
    }

    // From the keyboard, in the narrow window: the next fifty, the focus on the first of them.
    await older().focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.querySelector(".chat-thread-title")?.textContent === "Conversation 70");
    // The first of the older ones was read with the page before, so it can take the focus before
    // the rest of its page has come.
    await page.waitForFunction(() => document.querySelectorAll(".chat-view .chat-thread-open").length >= 100);
    assert.equal(await entries().count(), 100);
    assert.ok(await focusedInView(), "the focused entry is in sight at 800×620");
    assert.deepEqual(await seenProblems(page, ".chat-side"), [], "the focused entry at 800×620");
    await shot(page, "chat-list-paged", sizes[1]);

    // The last page: the button goes, the focus stays in the list.
    await page.setViewportSize(sizes[0]);
    await older().focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement?.querySelector(".chat-thread-title")?.textContent === "Conversation 20");
    await page.waitForFunction((all) => document.querySelectorAll(".chat-view .chat-thread-open").length >= all, kThreads);
    assert.equal(await entries().count(), kThreads);
    assert.equal(await older().count(), 0);
    assert.equal((await titles()).at(-1), "Conversation 1");
    assert.equal(await focusedTitle(), "Conversation 20");
    assert.ok(await focusedInView(), "the focused entry is in sight at 1280×860");
    assert.deepEqual(await seenProblems(page, ".chat-side"), [], "the focused entry at 1280×860");
    await shot(page, "chat-list-all", sizes[0]);

    // Enter on an older one opens it.
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".chat-thread-open[aria-current='true'] .chat-thread-title")?.textContent === "Conversation 20");
  });
});
