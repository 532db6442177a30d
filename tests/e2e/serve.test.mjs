// The page in a real browser against kelm --serve: the bridge's calls, channels and events, the
// serving rules of the embedded files, the signed-out screen and the rail's views. The program
// runs as a copy outside the source tree, so every file the browser gets came from the binary.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { deadEndpoints, exited, launchBrowser, makeHome, openBridge, repo, screens, startServe } from "./lib.mjs";

const dist = path.join(repo, "ui/dist");
const pageBuilt = existsSync(path.join(dist, "index.html"));

describe("kelm --serve in Chromium", () => {
  let kelm;
  let browser;
  let page;
  const errors = [];

  before(async () => {
    kelm = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error") errors.push(message.text());
    });
    await page.goto(kelm.address);
    await page.waitForSelector("#root > *");
  });

  after(async () => {
    await browser?.close();
    const status = await kelm?.stop();
    assert.equal(status, 0, "kelm ends cleanly on SIGTERM");
  });

  test("the page comes from inside the binary, run where no ui/ folder exists", async () => {
    assert.ok(!existsSync(path.join(path.dirname(kelm.program), "ui")));
    const served = await (await fetch(`${kelm.origin}/`)).text();
    if (pageBuilt) assert.equal(served, readFileSync(path.join(dist, "index.html"), "utf8"));
    assert.match(served, /<title>Kelm<\/title>/);
    assert.equal(await page.title(), "Kelm");
  });

  test("a command goes there and back through the page's own WebSocket", async () => {
    const bridge = await openBridge(page, kelm.token);
    await bridge.send({ t: "invoke", id: 1, cmd: "model_catalogue", args: {} });
    const messages = await bridge.until({ t: "result", id: 1 });
    const answer = messages.find((m) => m.t === "result" && m.id === 1);
    assert.equal(answer.ok, true);
    assert.equal(answer.value.claude.length, 4);
    assert.equal(answer.value.openai.length, 8);
    assert.deepEqual(Object.keys(answer.value.claude[0]), ["id", "label", "price", "recommended", "note"]);

    await bridge.send({ t: "invoke", id: 2, cmd: "no_such_command", args: {} });
    const refused = (await bridge.until({ t: "result", id: 2 })).find((m) => m.id === 2);
    assert.deepEqual(refused, { t: "result", id: 2, ok: false, error: "command `no_such_command` not found" });

    await bridge.send({ t: "invoke", id: 3, cmd: "plugin:opener|open_url", args: { url: "https://example.com" } });
    const opener = (await bridge.until({ t: "result", id: 3 })).find((m) => m.id === 3);
    assert.deepEqual(opener, { t: "result", id: 3, ok: false,
      error: "the page may not use the shell operation `plugin:opener|open_url`" });
  });

  test("a streaming call's channel ends before its answer", async () => {
    // No streaming command has a body yet: the dispatcher still ends the page's channel before it
    // answers, which is the order the page's Channel relies on.
    const bridge = await openBridge(page, kelm.token);
    await bridge.send({ t: "invoke", id: 10, cmd: "mail_sync_local", args: { onEvent: { $channel: 7 } } });
    const messages = await bridge.until({ t: "result", id: 10 });
    const mine = messages.filter((m) => m.ch === 7 || m.id === 10);
    const end = mine.findIndex((m) => m.t === "chan" && m.end === true);
    const answer = mine.findIndex((m) => m.t === "result");
    assert.ok(end >= 0, "the end mark arrives");
    assert.ok(end < answer, "the end mark comes before the answer");
    const data = mine.filter((m) => m.t === "chan" && m.end !== true);
    assert.deepEqual(data.map((m) => m.index), data.map((_, i) => i), "messages are numbered from 0 in order");
    assert.equal(mine[end].index, data.length, "the end mark carries the count of messages");
  });

  test("a listener hears the deep link of a second launch, and unlisten answers", async () => {
    const bridge = await openBridge(page, kelm.token);
    await bridge.send({ t: "invoke", id: 20, cmd: "plugin:event|listen",
      args: { event: "deep-link://new-url", target: { kind: "Any" }, handler: 1 } });
    const listened = (await bridge.until({ t: "result", id: 20 })).find((m) => m.id === 20);
    assert.equal(listened.ok, true);
    assert.equal(typeof listened.value, "number");

    // Not the sign-in return path: this link only has to reach the listener.
    const link = "app.kelm.desktop://open?from=e2e";
    const second = spawn(kelm.program, [link], { env: kelm.env, stdio: "ignore" });
    assert.equal(await exited(second), 0, "the second launch hands over and ends");
    const event = (await bridge.until({ t: "event", name: "deep-link://new-url" }))
      .find((m) => m.t === "event" && m.name === "deep-link://new-url");
    assert.deepEqual(event.payload, [link]);

    await bridge.send({ t: "invoke", id: 21, cmd: "plugin:event|unlisten",
      args: { event: "deep-link://new-url", eventId: listened.value } });
    const unlistened = (await bridge.until({ t: "result", id: 21 })).find((m) => m.id === 21);
    assert.deepEqual(unlistened, { t: "result", id: 21, ok: true, value: null });
  });

  test("the embedded files are served by the page's rules", async () => {
    const get = (p) => fetch(kelm.origin + p);
    const page1 = await get("/");
    const policy = page1.headers.get("content-security-policy");
    assert.equal(page1.headers.get("content-type"), "text/html");
    assert.ok(policy.startsWith("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:;"));
    const html = await page1.text();

    const route = await get("/mail");
    assert.equal(route.status, 200);
    assert.equal(route.headers.get("content-type"), "text/html");
    assert.equal(await route.text(), html, "a route of the page's router gets the page");
    assert.ok(route.headers.get("content-security-policy"));

    const scripts = [...html.matchAll(/src="\.?(\/assets\/[^"]+\.js)"/g)].map((m) => m[1]);
    const styles = [...html.matchAll(/href="\.?(\/assets\/[^"]+\.css)"/g)].map((m) => m[1]);
    if (!pageBuilt) return;
    assert.ok(scripts.length >= 1 && styles.length >= 1);
    const script = scripts[0];
    const body = Buffer.from(await (await get(script)).arrayBuffer());
    const hash = `'sha256-${createHash("sha256").update(body).digest("base64")}'`;
    assert.match(policy, new RegExp(`script-src 'self' .*${hash.replace(/[+/]/g, "\\$&")}`));
    for (const variant of [script, `${script}/`, script.replace("-", "%2D")]) {
      const answer = await get(variant);
      assert.equal(answer.status, 200, variant);
      assert.equal(answer.headers.get("content-type"), "text/javascript", variant);
      assert.equal(answer.headers.get("content-security-policy"), null, variant);
      assert.ok(Buffer.from(await answer.arrayBuffer()).equals(body), variant);
    }
    const css = await get(styles[0]);
    assert.equal(css.headers.get("content-type"), "text/css");
    assert.equal(css.headers.get("content-security-policy"), null);

    const escape = await get("/assets/..%2F..%2F..%2Fetc%2Fpasswd");
    assert.equal(escape.headers.get("content-type"), "text/html");
    assert.equal(await escape.text(), html, "no path leaves the table");
  });

  test("the page runs under its policy without errors of its own", async () => {
    await page.screenshot({ path: path.join(screens, "serve-start.png") });
    const blocked = errors.filter((e) => /Content Security Policy|Refused to/.test(e));
    assert.deepEqual(blocked, []);
  });

  test("the rail opens each view", async (t) => {
    const rail = page.locator('nav[aria-label="Kelm"] button.nav-item');
    if (!(await page.locator(".app-frame").count())) {
      t.skip("the page is not signed in: `session` has no body in this build yet");
      return;
    }
    const count = await rail.count();
    assert.ok(count >= 10);
    // Every entry of the rail is laid out below the wordmark and the one before it, with its label
    // inside its own box.
    const overlaps = await page.evaluate(() => {
      const found = [];
      let floor = document.querySelector(".wordmark").getBoundingClientRect().bottom;
      for (const b of document.querySelectorAll('nav[aria-label="Kelm"] button.nav-item')) {
        const box = b.getBoundingClientRect();
        const label = b.querySelector(".nav-label").getBoundingClientRect();
        if (box.top < floor - 0.5 || label.bottom > box.bottom + 0.5) found.push(b.textContent);
        floor = box.bottom;
      }
      return found;
    });
    assert.deepEqual(overlaps, []);
    for (let i = 0; i < count; i += 1) {
      const button = rail.nth(i);
      const label = (await button.locator(".nav-label").textContent()).trim();
      await button.click();
      await page.waitForFunction((n) => {
        const b = document.querySelectorAll('nav[aria-label="Kelm"] button.nav-item')[n];
        return b && b.getAttribute("aria-current") === "page";
      }, i);
      await page.screenshot({ path: path.join(screens, `view-${label.toLowerCase().replace(/\W+/g, "-")}.png`) });
    }
  });
});

describe("the signed-out screen", () => {
  test("a founder without a session sees the sign-in screen", async () => {
    const root = makeHome();
    const kelm = await startServe({ root, localOnly: false, extraEnv: { KELM_TEST_ENDPOINTS: deadEndpoints(root) } });
    const browser = await launchBrowser();
    try {
      const page = await browser.context.newPage();
      await page.goto(kelm.address);
      await page.waitForSelector("main.signed-out");
      assert.equal(await page.locator("main.signed-out h1").textContent(), "Your chief of staff, on your desk.");
      assert.equal(await page.getByRole("button", { name: "Sign in" }).count(), 1);
      assert.equal(await page.getByRole("button", { name: "Create account" }).count(), 1);
      await page.screenshot({ path: path.join(screens, "signed-out.png") });
    } finally {
      await browser.close();
      assert.equal(await kelm.stop(), 0);
    }
  });
});
