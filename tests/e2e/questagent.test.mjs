// A quest on a computer with no command-line agent, in Chromium against kelm --serve in local-only
// mode with a folder attached: the new quest does not look busy but says it cannot start, what to
// install and what to press then, and Set up leaves what quests need unticked beside the route
// that answers. Checked at the two window sizes the page is drawn for: what is drawn inside the
// window and not cut off, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-quest-agent";
const kStore = `INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-01-01T00:00:00.000Z');`;
const kGoal = "Chase every unpaid invoice from March";
const kWhy =
  "Kelm cannot start this quest: quests run in the Claude CLI, and it is not installed on this computer. Install it (npm i -g @anthropic-ai/claude-code), or choose OpenAI for quests in Integrations › AI; then press Resume.";

describe("a quest without its command-line agent", () => {
  let kelm;
  let browser;
  let page;

  before(async () => {
    const root = homeWithStore("founder@acme.io", kStore);
    const folder = path.join(root, "Acme");
    mkdirSync(folder);
    // Nothing called claude or codex is reachable: PATH holds only the system's own programs.
    kelm = await startServe({ root, extraEnv: { PATH: "/usr/bin:/bin" } });
    browser = await launchBrowser();
    await browser.context.addInitScript((stored) => localStorage.setItem("kelm.workspace", JSON.stringify(stored)), folder);
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const view = () => page.locator(".quests-view");
  const card = () => view().locator(".quest-card");

  test("the new quest says why it cannot start and what to install, instead of working", async () => {
    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Quests" }).click();
    await view().getByRole("button", { name: "Start a quest" }).first().click();
    const form = page.getByRole("dialog", { name: "Start a quest" });
    await page.waitForFunction(() => document.activeElement?.matches(".quest-form textarea[data-autofocus]"));
    await page.keyboard.type(kGoal);
    await page.keyboard.press("Control+Enter");
    await form.waitFor({ state: "detached" });

    const status = card().locator(".quest-card-head .quest-status");
    await status.filter({ hasText: "Needs you" }).waitFor({ timeout: 30000 });
    assert.equal(await card().locator(".quest-reason").textContent(), kWhy);
    const row = view().locator('.quest-row[aria-current="true"]');
    assert.match(await row.textContent(), /Needs you/);
    assert.doesNotMatch(await row.textContent(), /Working|Starting\./);
    assert.deepEqual(await card().locator(".quest-controls button").allTextContents(), ["Resume", "Add time", "Stop"]);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await view().evaluate((v) => v.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".quest-card-head, .quest-reason, .quest-controls"), []);
      await shot(page, "quests-no-agent", size);
    }
    await page.setViewportSize(sizes[0]);

    // Resume, from the keyboard, tries again and says the same while nothing changed.
    const resume = card().locator(".quest-controls").getByRole("button", { name: "Resume" });
    await resume.focus();
    await page.keyboard.press("Enter");
    await status.filter({ hasText: "Needs you" }).waitFor();
    assert.equal(await card().locator(".quest-reason").textContent(), kWhy);
  });

  test("Set up does not tick what quests need while their agent is missing", async () => {
    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Set up" }).click();
    const line = page.getByRole("group", { name: "Quests" });
    await line.waitFor();
    assert.equal(await line.getByRole("img", { name: "Done" }).count(), 0);
    assert.equal(await line.getByRole("img", { name: "Not ready" }).count(), 1);
    assert.equal(
      await line.textContent(),
      "!Quests run in the Claude CLI, which is not installed on this computer, so no quest can start. Install it, or choose OpenAI for quests in Integrations › AI: npm i -g @anthropic-ai/claude-code",
    );
    for (const size of sizes) {
      await page.setViewportSize(size);
      await line.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, '[role="group"][aria-label="Quests"]'), []);
      await shot(page, "setup-quests-missing", size);
    }
    await page.setViewportSize(sizes[0]);
  });
});
