// The page shell as a founder meets it, in Chromium at the two window sizes the page is drawn for:
// the account row and its menu, the command palette, the sectioned sheets, the clock, and the
// screen of a page that does not reach the program. Each check is on what is drawn: boxes inside
// the window, not cut by a clipping ancestor, not covered, text not cut short, where the focus is.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import path from "node:path";
import { exited, launchBrowser, openPage, screens, seenProblems, sizes, startServe } from "./lib.mjs";


const focusInside = (page, selector) =>
  page.evaluate((s) => {
    const root = document.querySelector(s);
    return Boolean(root && document.activeElement && root.contains(document.activeElement));
  }, selector);

const shot = (page, name, size) => page.screenshot({ path: path.join(screens, `${name}-${size.width}x${size.height}.png`) });

describe("the page shell in Chromium", () => {
  let kelm;
  let browser;
  let page;

  before(async () => {
    kelm = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(kelm.address);
    await page.waitForSelector(".app-frame");
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  for (const size of sizes) {
    test(`the account row and its menu at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await page.keyboard.press("Escape");
      assert.equal((await page.locator(".account-name").textContent()).trim(), "This machine");
      assert.deepEqual(await seenProblems(page, ".rail-foot"), []);

      const row = page.locator("button.account-row");
      await row.click();
      await page.waitForSelector(".account-menu");
      assert.ok(await focusInside(page, ".account-menu"), "the focus moves into the menu");
      for (const heading of ["This Kelm runs here", "What Kelm can see", "Runs on"]) {
        assert.equal(await page.locator(".account-menu h3", { hasText: heading }).count(), 1, heading);
      }
      // Each route's readiness is the program's own sentence; the local model server is not there,
      // and "not running" is said only of one this computer has.
      const status = JSON.parse(spawnSync(kelm.program, ["--call", "ollama_status"], { env: kelm.env, encoding: "utf8" }).stdout.trim().split("\n").at(-1)).value;
      const missing = status.canInstall
        ? "Ollama is not installed on this computer. Set up can install it in one click."
        : "Ollama is not installed on this computer, and this build of Kelm cannot install it. Install it from ollama.com; Kelm starts it from then on.";
      assert.equal(await page.locator(".account-menu").getByText(status.installed ? "Ollama is not running at http://127.0.0.1:9." : missing).count(), 1);
      // This browser cannot show the folders of the computer Kelm runs on: the menu offers no
      // folder dialog and says where a folder is attached instead.
      assert.equal(await page.locator(".account-menu").getByRole("button", { name: "Attach a folder…" }).count(), 0);
      assert.equal(await page.locator(".account-menu").getByText("This browser cannot browse the folders of the computer Kelm runs on. Type its path in Set up to attach it.").count(), 1);
      assert.deepEqual(await seenProblems(page, ".account-menu"), []);
      await page.locator(".account-menu").evaluate((m) => (m.scrollTop = m.scrollHeight));
      assert.deepEqual(await seenProblems(page, ".account-menu"), []);
      await shot(page, "account-menu", size);

      const machine = page.locator(".account-layer").getByRole("button", { name: /Your Machine/ });
      await machine.focus();
      await page.keyboard.press("Enter");
      await page.waitForSelector(".flyout");
      assert.equal(await page.locator(".flyout").getAttribute("aria-label"), "Your Machine models");
      // The way out it names is one this computer has: starting Ollama, or installing it first,
      // with one click only where this build can install it.
      const install = status.canInstall ? "Ollama isn’t installed. Set up installs it in one click." : "Ollama isn’t installed. Install it from ollama.com; Kelm starts it from then on.";
      assert.equal((await page.locator(".flyout .quiet").textContent()).trim(), status.installed ? "Ollama isn’t answering. Start it with ollama serve." : install);
      const [menu, list] = await Promise.all([page.locator(".account-menu").boundingBox(), page.locator(".flyout").boundingBox()]);
      if (size.width >= menu.x + menu.width + list.width + 16) assert.ok(list.x >= menu.x + menu.width, "the list opens beside the menu");
      assert.deepEqual(await seenProblems(page, ".flyout"), []);
      await shot(page, "account-menu-models", size);

      // Escape closes the list, then the menu, handing the focus back each time.
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".flyout").count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.textContent.includes("Your Machine")), true);
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".account-menu").count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("account-row")), true);

      // The keyboard walks the menu round and round without leaving it; a press outside closes it.
      await page.keyboard.press("Enter");
      await page.waitForSelector(".account-menu");
      const controls = await page.locator(".account-layer button").count();
      for (let i = 0; i < controls + 2; i += 1) {
        await page.keyboard.press("Tab");
        assert.ok(await focusInside(page, ".account-layer"), `Tab ${i + 1} stays in the menu`);
      }
      // In the content column's right margin: clear of the menu and of the problem-report button.
      await page.mouse.click(size.width - 10, size.height / 2);
      assert.equal(await page.locator(".account-menu").count(), 0);
    });

    test(`a route choice reaches the program and is kept at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await page.locator("button.account-row").click();
      // Local-only mode offers no route to Kelm's servers.
      assert.equal(await page.getByRole("button", { name: "Kelm AI" }).count(), 0);
      await page.locator(".account-layer").getByRole("button", { name: /^Claude/ }).click();
      await page.getByRole("group", { name: "Claude models" }).getByRole("button", { name: "Default" }).click();
      await page.locator(".account-menu").waitFor({ state: "detached" });
      assert.equal(await page.locator(".rail-foot .error").count(), 0);
      assert.deepEqual(await seenProblems(page, ".rail-foot"), []);
      // A fresh page knows the choice only from the program.
      await page.reload();
      await page.locator("button.account-row").click();
      try {
        await page.waitForFunction(() =>
          document.querySelector(".routes li.route.current")?.textContent.includes("Claude"),
        );
      } finally {
        await page.keyboard.press("Escape");
      }
    });

    test(`the palette's cursor is its own and stays in view at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      await page.locator('nav[aria-label="Kelm"] button.nav-item', { hasText: "The day" }).click();
      await page.keyboard.press("Control+k");
      const search = page.getByRole("textbox", { name: "Search commands" });
      await search.waitFor();
      assert.ok(await search.evaluate((e) => e === document.activeElement));
      const panelTop = (await page.locator(".palette-panel").boundingBox()).y;

      const look = () =>
        page.evaluate(() => {
          const entries = [...document.querySelectorAll(".palette-entry")];
          const cursor = document.querySelector(".palette-entry.cursor");
          const list = document.querySelector(".palette-list").getBoundingClientRect();
          const box = cursor.getBoundingClientRect();
          return {
            index: entries.indexOf(cursor),
            label: cursor.querySelector(".palette-label").textContent,
            cursorFill: getComputedStyle(cursor).backgroundColor,
            others: entries.filter((e) => e !== cursor).map((e) => getComputedStyle(e).backgroundColor),
            inList: box.top >= list.top - 0.5 && box.bottom <= list.bottom + 0.5,
            inWindow: box.top >= 0 && box.bottom <= innerHeight,
            active: document.querySelector(".palette-entry.active .palette-label")?.textContent ?? null,
          };
        });
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const third = await look();
      assert.equal(third.index, 2);
      assert.equal(third.active, "The day");
      assert.ok(!third.others.includes(third.cursorFill), "no other entry, the current view included, looks like the cursor");
      await shot(page, "palette-cursor", size);

      const total = await page.locator(".palette-entry").count();
      for (let i = 0; i < total; i += 1) {
        await page.keyboard.press("ArrowDown");
        const now = await look();
        assert.ok(now.inList && now.inWindow, `the cursor on entry ${now.index} is in view`);
      }
      assert.equal((await look()).index, total - 1);
      assert.deepEqual(await seenProblems(page, ".palette-search"), []);
      await shot(page, "palette-end", size);

      await search.fill("me");
      assert.equal((await page.locator(".palette-panel").boundingBox()).y, panelTop, "the panel stays at the top as results shrink");
      await search.fill("");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      const chosen = (await look()).label;
      await page.keyboard.press("Enter");
      await page.waitForFunction(
        (label) => document.querySelector('nav[aria-label="Kelm"] [aria-current="page"] .nav-label')?.textContent === label,
        chosen,
      );
    });

    test(`a sheet holds the focus until it closes at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      for (const name of ["Integrations", "Settings"]) {
        const opener = page.locator(".rail-foot button", { hasText: name });
        await opener.click();
        const dialog = page.getByRole("dialog", { name });
        await dialog.waitFor();
        assert.ok(await focusInside(page, '[role="dialog"]'), `${name}: the focus moves into the sheet`);
        assert.equal(await dialog.getByText(name, { exact: true }).count(), 1, `${name}: the title is said once`);
        for (let i = 0; i < 6; i += 1) {
          await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
          assert.ok(await focusInside(page, '[role="dialog"]'), `${name}: Tab ${i + 1} stays in the sheet`);
        }
        assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
        await shot(page, `sheet-${name.toLowerCase()}`, size);
        await dialog.getByRole("button", { name: "Close" }).click();
        assert.equal(await page.getByRole("dialog").count(), 0);
        assert.ok(await opener.evaluate((e) => e === document.activeElement), `${name}: the focus goes back to its button`);
      }
    });

    test(`the clock stays clear of the view at ${size.width}x${size.height}`, async () => {
      await page.setViewportSize(size);
      const clock = await page.locator(".clock").boundingBox();
      const card = await page.locator(".content > :not(.clock-corner)").first().boundingBox();
      assert.ok(clock.y + clock.height <= card.y, `the clock (to ${clock.y + clock.height}) ends above the view (from ${card.y})`);
      assert.deepEqual(await seenProblems(page, ".clock-corner"), []);
      await shot(page, "frame", size);
    });
  }

  test("a link of the program's own that is no sign-in return shows no sign-in failure", async () => {
    const second = spawn(kelm.program, ["app.kelm.desktop://open?from=e2e"], { env: kelm.env, stdio: "ignore" });
    assert.equal(await exited(second), 0);
    await page.waitForTimeout(500);
    assert.equal(await page.getByText("the callback was missing its code or state").count(), 0);
  });
});

describe("a page that does not reach the program", () => {
  let kelm;
  let browser;

  before(async () => {
    kelm = await startServe();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await kelm?.stop();
  });

  const cases = [
    { name: "no key", address: () => `${kelm.origin}/`, cause: "This address has no key to Kelm in it." },
    {
      name: "a key of an earlier start",
      address: () => `${kelm.origin}/#token=${"0".repeat(64)}`,
      cause: "Kelm did not accept this page’s key.",
    },
  ];
  for (const c of cases) {
    test(`says so plainly with ${c.name}, and offers nothing that needs the program`, async () => {
      const page = await browser.context.newPage();
      await page.setViewportSize(sizes[1]);
      await page.goto(c.address());
      await page.getByRole("heading", { name: "This page is not connected to Kelm." }).waitFor();
      assert.match(await page.locator(".disconnected-cause").textContent(), new RegExp(c.cause.replace(/[.’]/g, ".")));
      assert.equal(await page.getByRole("button").count(), 0);
      assert.deepEqual(await seenProblems(page, ".disconnected"), []);
      await shot(page, `disconnected-${c.name.replace(/\W+/g, "-")}`, sizes[1]);
      await page.close();
    });
  }

  test("says the program stopped when it stops under an open page", async () => {
    const page = await openPage(browser, kelm.address);
    kelm.child.kill("SIGTERM");
    await exited(kelm.child);
    await page.getByRole("heading", { name: "This page is not connected to Kelm." }).waitFor();
    assert.equal(await page.locator(".disconnected-cause").textContent(), "Kelm stopped while this page was open.");
    assert.equal(await page.locator(".app-frame").count(), 0);
    await shot(page, "disconnected-stopped", sizes[0]);
    await page.close();
  });
});
