// The work pages as a founder meets them in Chromium against kelm --serve in local-only mode: the
// set-up view's steps (the local model installed, started and given its model from a stand-in
// download host and the fake Ollama), the agents view over the store, every section of the
// Settings sheet, the call logs and a problem report copied instead of sent. Checked at the two
// window sizes the page is drawn for: what is drawn inside the window and not cut off, where the
// focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { copyProgram, environment, freePort, launchBrowser, makeHome, openPage, seenProblems, shot, sizes, startServe, testProgram } from "./lib.mjs";

const fakeOllama = testProgram("kelm_fake_ollama");

// The download host of the local model server: its Linux archive, holding the fake Ollama and its
// script, and the published checksum list.
async function downloadHost(root) {
  const tree = path.join(root, "archive-root");
  mkdirSync(path.join(tree, "bin"), { recursive: true });
  copyFileSync(fakeOllama, path.join(tree, "bin/ollama"));
  chmodSync(path.join(tree, "bin/ollama"), 0o755);
  writeFileSync(
    path.join(tree, "bin/.ollama.json"),
    JSON.stringify({ start_after_ms: 400, models: [], pull: "success", pull_pause_ms: 250, lifetime_ms: 240000 }),
  );
  const archivePath = path.join(root, "ollama.tgz");
  execFileSync("/usr/bin/tar", ["-c", "-z", "-f", archivePath, "-C", tree, "bin"]);
  const archive = readFileSync(archivePath);
  const sum = createHash("sha256").update(archive).digest("hex");
  const server = http.createServer((req, res) => {
    if (req.url === "/sha256sum.txt") {
      res.end(`${sum}  ollama-linux-amd64.tgz\n`);
    } else if (req.url === "/download/ollama-linux-amd64.tgz") {
      // In pieces, so that the download lasts long enough to be seen.
      res.writeHead(200, { "Content-Type": "application/x-gzip" });
      let at = 0;
      const step = Math.ceil(archive.length / 8);
      const next = () => {
        if (at >= archive.length) return res.end();
        res.write(archive.subarray(at, at + step));
        at += step;
        setTimeout(next, 120);
      };
      next();
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

function endpoints(root, downloads) {
  const dead = "http://127.0.0.1:9";
  const keys = ["account_identity", "account_api", "account_web", "staging_account_identity", "staging_account_api",
    "staging_account_web", "update", "telemetry", "microsoft_login", "microsoft_graph", "openai", "anthropic",
    "brave", "geocoding", "forecast"];
  const file = path.join(root, "endpoints.json");
  writeFileSync(file, JSON.stringify({
    ...Object.fromEntries(keys.map((k) => [k, dead])),
    ollama_archive: `${downloads}/download/ollama-linux-amd64.tgz`,
    ollama_checksums: `${downloads}/sha256sum.txt`,
  }));
  return file;
}

// Every Ollama the test's program started, ended by the process ids it recorded itself.
function stopOllamas(root) {
  const runs = path.join(root, "home/.local/share/app.kelm.desktop/ollama/bin/.ollama.runs.jsonl");
  if (!existsSync(runs)) return;
  for (const line of readFileSync(runs, "utf8").split("\n").filter(Boolean)) {
    try {
      process.kill(JSON.parse(line).pid, "SIGTERM");
    } catch {
      // Already gone.
    }
  }
}

const kAccount = "acc-e2e";

describe("the work pages in Chromium", () => {
  let kelm;
  let browser;
  let page;
  let downloads;

  before(async () => {
    assert.ok(existsSync(fakeOllama), `the fake Ollama ${fakeOllama} is built`);
    const root = makeHome();
    downloads = await downloadHost(root);
    const extraEnv = {
      OLLAMA_HOST: `http://127.0.0.1:${await freePort()}`,
      KELM_TEST_ENDPOINTS: endpoints(root, downloads.base),
    };
    // The store knows an account with one agent of its own, so the roster is the store's.
    const copy = copyProgram(root);
    const env = environment(root, { KELM_LOCAL_ONLY: "1", ...extraEnv });
    const made = spawnSync(copy, ["--call", "agents_create", JSON.stringify({
      account: kAccount,
      draft: { name: "Scout", remit: "Finds and qualifies inbound", prompt: "You are Scout.", tier: "corpus", route: "default", model: null },
      canCreateAgents: false,
    })], { env, encoding: "utf8" });
    assert.equal(made.status, 0, made.stdout + made.stderr);
    const db = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
    execFileSync("sqlite3", [db, `INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-03-01T00:00:00.000Z')`]);

    kelm = await startServe({ root, extraEnv });
    browser = await launchBrowser();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: kelm.origin });
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    if (kelm) stopOllamas(kelm.root);
    downloads?.server.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const railEntry = (name) => rail().locator("button.nav-item", { hasText: name });

  test("the set-up view opens by itself and says what each step needs", async () => {
    await page.waitForSelector(".setup-view");
    const head = await page.locator("#setup-head").textContent();
    assert.match(head, /^(\d things|One thing) and Kelm is yours\.$/);
    assert.equal(await railEntry("Set up").count(), 1);
    const count = Number(await railEntry("Set up").locator(".nav-count").textContent());
    assert.ok(count >= 3, `at least the folder, the route and the mailbox are open (${count})`);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".setup-view"), []);
      assert.deepEqual(await seenProblems(page, ".rail"), []);
      await shot(page, "setup", size);
    }
    await page.setViewportSize(sizes[0]);

    // Serve mode's page is in a browser that cannot browse the computer Kelm runs on: the step
    // offers no folder dialog but takes the folder's path, says what the program found wrong with
    // one, and keeps the focus in the field for another try.
    const folderStep = page.locator(".setup-step", { hasText: "A folder to work in" });
    assert.equal(await folderStep.getByRole("button", { name: "Choose a folder…" }).count(), 0);
    const field = folderStep.getByRole("textbox", { name: "Folder path on the computer Kelm runs on" });
    await field.focus();
    await page.keyboard.type("/no/such/folder");
    await page.keyboard.press("Enter");
    const why = folderStep.getByText("cannot open /no/such/folder: No such file or directory");
    await why.waitFor();
    assert.equal(await field.evaluate((f) => f === document.activeElement), true);
    assert.equal(await folderStep.getByRole("button", { name: "Attach" }).isEnabled(), true);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await why.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, ".setup-step"), []);
    }
    await page.setViewportSize(sizes[0]);

    // The mailbox step opens the Integrations sheet, which holds the focus.
    await page.getByRole("button", { name: "Connect a mailbox…" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.waitFor();
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  });

  test("the local model step installs Ollama, turns it on and downloads the model, all from the keyboard", async () => {
    const install = page.getByRole("button", { name: "Install Ollama" });
    await install.waitFor({ timeout: 20000 });
    await install.focus();
    await page.keyboard.press("Enter");
    // Each phase is shown as it comes; the quick ones may pass between two looks.
    const seen = new Set();
    const deadline = Date.now() + 60000;
    let ready = false;
    while (Date.now() < deadline && !ready) {
      const work = await page.locator(".setup-work").allTextContents();
      for (const line of work) seen.add(line.replace(/ \d+%$/, ""));
      ready = (await page.getByText("Kelm reads your mail with").count()) > 0;
      if (seen.has("Downloading the model Kelm reads with…") && (await page.locator(".progress").count()) > 0) seen.add("bar");
      if (!ready) await page.waitForTimeout(100);
    }
    assert.ok(ready, `the reader became ready (saw ${[...seen].join(", ")})`);
    assert.ok(seen.has("Downloading the model Kelm reads with…"), `the pull was shown (saw ${[...seen].join(", ")})`);
    const readerStep = page.locator(".setup-step", { hasText: "Your mail, read on this computer" });
    assert.equal(await readerStep.locator("code").first().textContent(), "gemma3:4b");
    assert.equal(await readerStep.getByText("ollama pull llama3.1").count(), 1);
    assert.equal(await readerStep.locator(".setup-mark").textContent(), "✓");
    await shot(page, "setup-reader-ready", sizes[0]);

    // Now the local route answers: choosing it makes it the one that runs.
    const route = page.locator(".setup-routes button", { hasText: "Your Machine" });
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll(".setup-routes button")].find((e) => e.textContent.includes("Your Machine"));
      return b && !b.disabled;
    }, null, { timeout: 20000 });
    await route.click();
    await page.getByText("Your Machine can answer, and is what runs.").waitFor();
    assert.equal(await route.getAttribute("aria-pressed"), "true");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".setup-view"), []);
      await shot(page, "setup-after", size);
    }
    await page.setViewportSize(sizes[0]);
  });

  test("taking set-up out of the rail leaves it to the palette with what is still to do", async () => {
    const left = Number(await railEntry("Set up").locator(".nav-count").textContent());
    await page.getByRole("button", { name: "Not now — take this out of my rail" }).click();
    await page.waitForFunction(() => !document.querySelector(".setup-view"));
    assert.equal(await railEntry("Set up").count(), 0);
    await page.keyboard.press("Control+k");
    const entry = page.locator(".palette-entry", { hasText: "Set up" });
    await entry.waitFor();
    assert.match(await entry.textContent(), new RegExp(`${left} still to do`));
    await page.keyboard.press("Escape");
  });

  test("Integrations › AI offers only what local-only mode reaches, and shows commands as code", async () => {
    await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
    const sheet = page.getByRole("dialog", { name: "Integrations" });
    await sheet.getByRole("button", { name: "AI", exact: true }).click();
    const chat = sheet.getByRole("combobox", { name: "Provider for Chat" });
    await chat.waitFor();
    assert.deepEqual(await chat.locator("option").allTextContents(), ["Local LLM", "Claude", "OpenAI"]);
    const codex = sheet.locator("p", { hasText: "Uses your ChatGPT subscription." });
    assert.equal(await codex.locator("code").first().textContent(), "codex login");
    assert.ok(!(await codex.textContent()).includes("`"), await codex.textContent());
    // On a key, the key's hint names where it is kept on Linux.
    const claude = sheet.getByRole("group", { name: "How Kelm reaches Claude" });
    await claude.getByRole("button", { name: /^Anthropic key/ }).click();
    const kept = sheet.getByText(/^Kept in the system keyring and sent only to Anthropic\./);
    await kept.waitFor();
    assert.ok(!(await sheet.textContent()).includes("keychain"));
    assert.ok(!(await sheet.textContent()).includes("`"));
    for (const size of sizes) {
      await page.setViewportSize(size);
      await chat.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      await shot(page, "integrations-ai", size);
      await kept.scrollIntoViewIfNeeded();
      await shot(page, "integrations-ai-key", size);
    }
    await page.setViewportSize(sizes[0]);
    await claude.getByRole("button", { name: /^Claude CLI/ }).click();
    // No file dialog can open on the computer Kelm runs on from this browser: the program's path
    // is typed, and taken.
    const block = sheet.locator(".block.provider", { has: page.getByRole("group", { name: "How Kelm reaches Claude" }) });
    await block.getByRole("textbox", { name: "Path of the Claude CLI on the computer Kelm runs on" }).waitFor();
    assert.equal(await block.getByRole("button", { name: "Choose…" }).count(), 0);
    const typed = block.getByRole("textbox", { name: "Path of the Claude CLI on the computer Kelm runs on" });
    for (const size of sizes) {
      await page.setViewportSize(size);
      await typed.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, ".block.provider .folder-path"), []);
    }
    await page.setViewportSize(sizes[0]);
    await typed.focus();
    await page.keyboard.type("/bin/sh");
    await page.keyboard.press("Enter");
    await block.locator("code", { hasText: "/bin/sh" }).waitFor({ timeout: 15000 });
    await block.getByText("your choice").waitFor();
    await block.getByRole("button", { name: "Reset to automatic" }).click();
    await block.getByText("your choice").waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  });

  test("the agents view creates, edits and retires an agent of the store", async () => {
    await railEntry("Agents").click();
    await page.getByRole("heading", { name: "Who works for you." }).waitFor();
    await page.getByRole("button", { name: "Chat with Scout" }).waitFor();

    await page.getByRole("button", { name: "New agent" }).click();
    const create = page.getByRole("dialog", { name: "New agent" });
    await create.waitFor();
    assert.ok(await create.evaluate((d) => d.contains(document.activeElement) && document.activeElement.placeholder === "Scout"),
      "the name field has the focus");
    await page.keyboard.type("scout");
    await create.getByLabel("Job").fill("Second opinion");
    await create.getByText("You already have an agent called that.").waitFor();
    assert.ok(await create.getByRole("button", { name: "Create" }).isDisabled());
    await create.getByLabel("Name").fill("Ledger clerk");
    await create.getByLabel("Prompt").fill("You keep the books straight.");
    await create.getByRole("group", { name: "What this agent can reach" }).getByRole("button", { name: "Mail and your folder" }).click();
    // Local-only mode never reaches Kelm's servers: no agent is offered a place on them.
    assert.deepEqual(await create.getByRole("group", { name: "Which model runs this agent" }).getByRole("button").allTextContents(),
      ["App default", "Your Machine", "Claude", "OpenAI"]);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      await shot(page, "agent-new", size);
    }
    await page.setViewportSize(sizes[0]);
    // The dialog keeps the keyboard inside it.
    for (let i = 0; i < 14; i += 1) {
      await page.keyboard.press("Tab");
      assert.ok(await create.evaluate((d) => d.contains(document.activeElement)), `Tab ${i + 1} stays in the dialog`);
    }
    await create.getByRole("button", { name: "Create" }).click();
    await create.waitFor({ state: "detached" });
    const card = page.locator(".agent-card", { hasText: "Ledger clerk" });
    await card.waitFor();
    assert.match(await card.locator(".agent-facts").textContent(), /^Mail and your folder · App default/);

    await card.getByRole("button", { name: "Edit" }).click();
    const edit = page.getByRole("dialog", { name: "Edit Ledger clerk" });
    await edit.getByRole("group", { name: "Which model runs this agent" }).getByRole("button", { name: "Claude" }).click();
    await edit.getByRole("group", { name: "Model for this agent" }).getByRole("button", { name: "Haiku 4.5" }).click();
    await edit.getByRole("checkbox", { name: "Can create agents" }).check();
    await edit.getByRole("button", { name: "Save" }).click();
    await edit.waitFor({ state: "detached" });
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".agent-card")].some((c) => c.textContent.includes("Ledger clerk") &&
        c.querySelector(".agent-facts").textContent === "Mail and your folder · Claude · Haiku 4.5 · can hire"));
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".agents-view"), []);
      await shot(page, "agents", size);
    }
    await page.setViewportSize(sizes[0]);

    // What the store holds after a fresh page: the edit stayed.
    await page.reload();
    await railEntry("Agents").click();
    await page.locator(".agent-card", { hasText: "Ledger clerk" }).getByText("can hire").waitFor();

    await page.locator(".agent-card", { hasText: "Ledger clerk" }).getByRole("button", { name: "Delete" }).click();
    const retire = page.getByRole("dialog", { name: "Retire Ledger clerk?" });
    await retire.waitFor();
    assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
    await retire.getByRole("button", { name: "Delete" }).click();
    await page.locator(".agent-card", { hasText: "Ledger clerk" }).waitFor({ state: "detached" });
    const listed = spawnSync(kelm.program, ["--call", "agents_list", JSON.stringify({ account: kAccount })], { env: kelm.env, encoding: "utf8" });
    const names = JSON.parse(listed.stdout.trim().split("\n").at(-1)).value.map((a) => a.name);
    assert.ok(names.includes("Scout") && !names.includes("Ledger clerk"), `the store keeps Scout and not the retired agent (${names})`);
  });

  const openSettings = async (section) => {
    if ((await page.getByRole("dialog", { name: "Settings" }).count()) === 0) {
      await page.locator(".rail-foot button", { hasText: "Settings" }).click();
    }
    const sheet = page.getByRole("dialog", { name: "Settings" });
    await sheet.waitFor();
    await sheet.locator(".sheet-rail button", { hasText: section }).click();
    return sheet;
  };

  const checkSection = async (name) => {
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".settings-section:not([hidden])"), []);
      await shot(page, `settings-${name}`, size);
    }
    await page.setViewportSize(sizes[0]);
  };

  test("settings: a pass runs now and says how it went", async () => {
    const sheet = await openSettings("What Kelm does");
    await sheet.getByRole("heading", { name: "What Kelm does on its own" }).waitFor();
    await sheet.locator(".reading-says", { hasNotText: "Looking…" }).waitFor();
    const row = sheet.locator(".pass-row").first();
    await row.waitFor();
    const run = row.getByRole("button", { name: /^Run now/ });
    await run.click();
    await page.waitForFunction(() => {
      const r = document.querySelector(".pass-row");
      return r && r.querySelector("button").textContent === "Run now" && r.querySelector(".pass-outcome, .error");
    }, null, { timeout: 30000 });
    const said = await row.locator(".pass-outcome, .error").first().textContent();
    assert.ok(said.trim().length > 0, "the row shows the answer of Run now");
    // The pace is a choice of four, pressed where the program keeps it.
    const pace = sheet.getByRole("group", { name: "Background reading pace" });
    await pace.getByRole("button", { name: "Normal" }).click();
    await page.waitForFunction(() =>
      document.querySelector('[aria-label="Background reading pace"] [aria-pressed="true"]')?.textContent === "Normal");
    await checkSection("passes");
  });

  test("settings: focus hours are kept by the program", async () => {
    let sheet = await openSettings("Notifications");
    const focus = sheet.getByRole("checkbox", { name: "Focus hours" });
    await page.waitForFunction(() => {
      const boxes = [...document.querySelectorAll(".settings-section:not([hidden]) input[type=checkbox]")];
      return boxes.length === 2 && !boxes[0].disabled;
    });
    if (!(await sheet.getByRole("checkbox", { name: "Tell me when something needs me" }).isChecked())) {
      await sheet.getByRole("checkbox", { name: "Tell me when something needs me" }).check();
    }
    if (await focus.isChecked()) await focus.uncheck();
    await focus.check();
    await sheet.getByLabel("From").waitFor();
    assert.equal(await sheet.getByLabel("From").inputValue(), "22:00");
    await sheet.getByLabel("to", { exact: true }).fill("07:30");
    await checkSection("notifications");
    await page.keyboard.press("Escape");
    sheet = await openSettings("Notifications");
    await page.waitForFunction(() => document.querySelector(".focus-window input:last-of-type") !== null);
    await page.waitForFunction(() => [...document.querySelectorAll(".focus-window input")].map((i) => i.value).join("-") === "22:00-07:30");
    const prefs = spawnSync(kelm.program, ["--call", "notify_prefs", "{}"], { env: kelm.env, encoding: "utf8" });
    assert.equal(JSON.parse(prefs.stdout.trim().split("\n").at(-1)).value.focus, "22:00-07:30");
  });

  test("settings: what Kelm files, and devices in local-only mode", async () => {
    const sheet = await openSettings("What Kelm files");
    await sheet.getByRole("heading", { name: "What Kelm files" }).waitFor();
    await sheet.getByText(/This install has no Kelm account/).waitFor();
    // Until the ledger's commands land the section says so in the command's own words; once they
    // have, the kinds are listed and none offers adding to a task list in local-only mode.
    await page.waitForFunction(() => {
      const s = document.querySelector(".settings-section:not([hidden])");
      return s.querySelector(".filing-kind") || s.textContent.includes("filing_kinds is not available yet");
    });
    if ((await sheet.locator(".filing-kind").count()) > 0) {
      assert.equal(await sheet.getByRole("button", { name: "Add to my tasks" }).count(), 0);
    }
    await checkSection("filing");
    await openSettings("Devices");
    await sheet.getByText("This install does not sign in to Kelm, so it is not one of your devices and nothing syncs.").waitFor();
    await checkSection("devices");
  });

  test("settings: an address is checked before it is sent", async () => {
    const sheet = await openSettings("Your addresses");
    const field = sheet.getByRole("textbox", { name: "Another address that is yours" });
    await field.fill("founder@localhost");
    await field.press("Enter");
    await sheet.getByText("That is not an email address.").waitFor();
    await field.fill("  Old.Founder@Example.ORG ");
    await sheet.getByRole("button", { name: "Add", exact: true }).click();
    await page.waitForFunction(() => {
      const s = document.querySelector(".settings-section:not([hidden])");
      return s.textContent.includes("old.founder@example.org") || s.textContent.includes("owner_alias_add is not available yet");
    });
    await checkSection("addresses");
  });

  test("settings: updates, about, and the call logs", async () => {
    let sheet = await openSettings("Updates");
    await sheet.getByRole("heading", { name: "Updates" }).waitFor();
    await checkSection("updates");
    sheet = await openSettings("About");
    assert.match(await sheet.locator(".about-version").textContent(), /^Kelm( \S+)?$/);

    sheet = await openSettings("Debug");
    await sheet.getByRole("button", { name: "Open Logs Terminal" }).click();
    const viewer = page.getByRole("dialog", { name: "Logs Terminal" });
    await viewer.waitFor();
    await viewer.getByText(/^Updated \d/).waitFor();
    // The downloads of the local model server were calls off this program.
    const rows = viewer.locator(".call-row");
    await rows.first().waitFor();
    await rows.first().click();
    await viewer.getByText("API request").waitFor();
    await viewer.locator("dt", { hasText: "Duration" }).waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".call-log"), []);
      await shot(page, "call-log-http", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });
    await sheet.getByRole("button", { name: "Open AI Logs" }).click();
    const ai = page.getByRole("dialog", { name: "AI Logs" });
    await ai.getByText(/^Updated \d/).waitFor();
    await shot(page, "call-log-ai", sizes[0]);
    await page.keyboard.press("Escape");
    await ai.waitFor({ state: "detached" });
    await page.keyboard.press("Escape");
    await page.getByRole("dialog", { name: "Settings" }).waitFor({ state: "detached" });
  });

  test("a problem report that local-only mode does not send is copied instead", async () => {
    const button = page.getByRole("button", { name: "Report a problem" });
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".report-button"), []);
    }
    await page.setViewportSize(sizes[0]);
    await button.click();
    const dialog = page.getByRole("dialog", { name: "Report a problem" });
    await dialog.waitFor();
    assert.ok(await dialog.evaluate((d) => document.activeElement === d.querySelector("textarea")), "the text box has the focus");
    assert.ok(await dialog.getByRole("button", { name: "Send" }).isDisabled());
    await page.keyboard.type("  The set-up view froze.  ");
    await dialog.getByRole("checkbox").check();
    await dialog.getByRole("button", { name: "Send" }).click();
    await dialog.getByText("Local-only mode is on, so Kelm does not send reports. Copy the report instead.").waitFor();
    await dialog.getByRole("button", { name: "Copy the report" }).click();
    await dialog.getByText("Copied to your clipboard.").waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const lines = copied.split("\n");
    assert.equal(lines[0], "— Kelm problem report —");
    assert.match(lines[1], /^Kelm \S+ · linux\/\S+$/);
    assert.equal(lines[2].endsWith("signed in: no"), true);
    assert.ok(copied.includes("\n\nThe set-up view froze."), "the message");
    assert.ok(copied.includes("— recent activity (redacted at capture) —\n"), "with the recent activity");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      await shot(page, "problem-report", size);
    }
    await page.keyboard.press("Escape");
    assert.ok(await button.evaluate((b) => b === document.activeElement), "the focus goes back to the button");
  });
});
