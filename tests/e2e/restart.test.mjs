// What the founder makes and chooses on the page, in Chromium against kelm --serve in local-only
// mode, after serve mode stops and starts again in the same home: at the address it had (its port
// was free again), and at another one (the port was taken meanwhile), where what the browser kept
// for the old address is out of reach. A doc in Artifacts, an agent made before any mail, Set up
// taken out of the rail and a sender whose images always load are all still there, at both window
// sizes.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createServer } from "node:net";
import path from "node:path";
import { launchBrowser, makeHome, openPage, railEntry, seenProblems, shot, sizes, startServe, until } from "./lib.mjs";

const kDocName = "Investor list";
const kDocText = "Investor list: Raj Patel (Seedfund), lead.";
const kAgent = "Investor desk";
const kSender = "shop@sender.example";
const kAt = new Date(Date.now() - 60_000).toISOString();
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
const kMail = `
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
    ('acc-restart|topic:catalogue', 'acc-restart', 'topic:catalogue', 'Spring catalogue', 1, ${q(kAt)}, ${q(kAt)});
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet, body_html) VALUES
    ('catalogue', 'acc-restart', 'th-catalogue', 'acc-restart|topic:catalogue', 'Spring catalogue', ${q(kSender)}, 'Shop',
     'ada@acme.example', ${q(kAt)}, ${q(kAt)}, 'in', 'human', 'Our spring catalogue.', 'Our spring catalogue.',
     ${q('<p id="words">Our spring catalogue.</p><img src="http://127.0.0.1:9/pixel.gif" alt="">')});
`;

const portOf = (origin) => Number(new URL(origin).port);
const storeOf = (root) => path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");

// Whether the running program's settings hold `text` among what it keeps of the page, read from
// its file beside it: a change on its way when serve mode stops is the page's to lose, not the
// program's, so a test stops it only once the change has arrived.
function programKeeps(root, text) {
  const sql = `SELECT count(*) FROM sync_state WHERE key LIKE 'page.storage.%' AND instr(value, ${q(text)}) > 0;`;
  const read = spawnSync("sqlite3", [storeOf(root)], { input: sql, encoding: "utf8" });
  return read.status === 0 && Number(read.stdout.trim()) > 0;
}

// Holds a loopback port, as another program would, until released.
function holdPort(port) {
  const server = createServer();
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve({ release: () => new Promise((done) => server.close(done)) }));
  });
}

describe("what the founder keeps across starts of serve mode, in Chromium", () => {
  const root = makeHome();
  let kelm;
  let browser;
  let page;
  const held = [];

  before(async () => {
    kelm = await startServe({ root });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    for (const port of held) await port.release();
    assert.equal(await kelm?.stop(), 0);
  });

  // Stops serve mode and starts it again in the same home, with the port it had taken by another
  // program first when asked; the page is opened anew at the address the new start printed.
  async function startAgain({ portTaken }) {
    const before = kelm.origin;
    await page.close();
    assert.equal(await kelm.stop({ keepHome: true }), 0);
    if (portTaken) held.push(await holdPort(portOf(before)));
    kelm = await startServe({ root });
    page = await openPage(browser, kelm.address);
    return { before, after: kelm.origin };
  }

  const openArtifacts = async () => {
    await railEntry(page, "Artifacts").click();
    await page.locator(".artifacts-view").waitFor();
  };

  // The doc, the agent and the dismissal, each where the founder looks for it, inside the window
  // and not cut off at both sizes.
  async function madeThingsAreThere(stage) {
    assert.equal(await railEntry(page, "Set up").count(), 0, "Set up stays out of the rail");
    await railEntry(page, "Agents").click();
    const agent = page.getByRole("button", { name: `Chat with ${kAgent}` });
    await agent.waitFor();
    for (const size of sizes) {
      await page.setViewportSize(size);
      await agent.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, ".agents-view"), [], `the agents at ${size.width}×${size.height}`);
      await shot(page, `restart-${stage}-agents`, size);
    }
    await page.setViewportSize(sizes[0]);

    await openArtifacts();
    await page.getByRole("treeitem", { name: new RegExp(kDocName) }).click();
    // A doc with text opens to be read.
    const read = page.locator(".doc-read");
    await read.waitFor();
    assert.equal((await read.textContent()).trim(), kDocText);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".artifacts-view"), [], `Artifacts at ${size.width}×${size.height}`);
      await shot(page, `restart-${stage}-artifacts`, size);
    }
    await page.setViewportSize(sizes[0]);
  }

  test("a doc, an agent made before any mail and Set up taken out of the rail are there when serve mode starts again at its address", async () => {
    await railEntry(page, "Set up").click();
    await page.getByRole("button", { name: "Not now — take this out of my rail" }).click();
    await page.waitForFunction(() => !document.querySelector(".setup-view"));

    await railEntry(page, "Agents").click();
    await page.getByRole("button", { name: "New agent" }).click();
    const dialog = page.getByRole("dialog", { name: "New agent" });
    await dialog.getByLabel("Name").fill(kAgent);
    await dialog.getByLabel("Job").fill("Keeps the investor list");
    await dialog.getByRole("button", { name: "Create" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: `Chat with ${kAgent}` }).waitFor();

    await openArtifacts();
    await page.getByRole("button", { name: "Doc", exact: true }).click();
    const row = page.getByRole("treeitem", { name: /Untitled doc/ });
    await row.waitFor();
    await row.focus();
    await page.keyboard.press("F2");
    await page.keyboard.type(kDocName);
    await page.keyboard.press("Enter");
    await page.getByRole("treeitem", { name: new RegExp(kDocName) }).waitFor();
    const text = page.getByRole("textbox", { name: "Document text" });
    await text.fill(kDocText);
    await until(() => programKeeps(root, kDocText), "the program to keep the doc", 15000);

    const { before, after: now } = await startAgain({ portTaken: false });
    assert.equal(now, before, "the same address as before, its port being free");
    await madeThingsAreThere("same-address");
  });

  test("they are there when the port was taken and serve mode starts at another address", async () => {
    const { before, after: now } = await startAgain({ portTaken: true });
    assert.notEqual(now, before, "another address, the old port being taken");
    await madeThingsAreThere("other-address");
  });

  test("a sender whose images always load still has them load after both kinds of start", async () => {
    // Mail arrives while serve mode is stopped, as a pass would have stored it.
    await page.close();
    assert.equal(await kelm.stop({ keepHome: true }), 0);
    const filled = spawnSync("sqlite3", [storeOf(root)], { input: kMail, encoding: "utf8" });
    assert.equal(filled.status, 0, filled.stderr);
    kelm = await startServe({ root });
    page = await openPage(browser, kelm.address);

    const openMail = async () => {
      await railEntry(page, "Mail").click();
      const view = page.locator("section.mail-view");
      await view.locator('.mail-row[data-id="catalogue"]').getByRole("button").click();
      const conversation = view.getByRole("article", { name: "Conversation" });
      await conversation.locator('iframe[title="Message"]').contentFrame().locator("#words").waitFor({ timeout: 30000 });
      return conversation;
    };
    const conversation = await openMail();
    await conversation.getByRole("status").filter({ hasText: "Images are blocked" })
      .getByRole("button", { name: `Always from ${kSender}` }).click();
    await conversation.getByText(`Images load automatically from ${kSender}.`).waitFor();
    await until(() => programKeeps(root, kSender), "the program to keep whose images always load", 15000);

    for (const [portTaken, stage] of [[false, "same-address"], [true, "other-address"]]) {
      const { before, after: now } = await startAgain({ portTaken });
      assert.equal(now === before, !portTaken, `the address after a start with the port ${portTaken ? "taken" : "free"}`);
      const shown = await openMail();
      const bar = shown.getByRole("status").filter({ hasText: `Images load automatically from ${kSender}.` });
      await bar.waitFor();
      for (const size of sizes) {
        await page.setViewportSize(size);
        assert.deepEqual(await seenProblems(page, ".image-bar"), [], `the image bar at ${size.width}×${size.height}`);
        await shot(page, `restart-${stage}-images`, size);
      }
      await page.setViewportSize(sizes[0]);
      await madeThingsAreThere(`${stage}-with-mail`);
    }
  });
});
