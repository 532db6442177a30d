// The real window under Xvfb: kelm, which has no window of its own, hands the process over to
// kelm-window beside it, the page loads from the custom scheme and gets its first answer, and the
// window's picture (written through the KELM_WINDOW_SNAPSHOT diagnostic) shows a drawn page at the
// window's size. A second run walks the page first (KELM_WINDOW_SNAPSHOT_SCRIPT) from the Mail view
// into a conversation of a stored message, over the window's own scheme.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { copyProgram, environment, exited, homeWithMail, launchBrowser, makeHome, processTree, screens, treeEnded } from "./lib.mjs";

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// The kelm process under xvfb-run (its child, found by program path).
function findKelm(pid, program) {
  for (const child of childrenOf(pid)) {
    try {
      if (readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0")[0] === program) return child;
    } catch {}
    const deeper = findKelm(child, program);
    if (deeper) return deeper;
  }
  return null;
}

function waitFor(read, pattern, child, limit = 60000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${pattern}" within ${limit} ms: ${read()}`)), limit);
    const check = () => {
      const found = read().match(pattern);
      if (found) {
        clearTimeout(timer);
        resolve(found);
      }
    };
    child.stderr.on("data", check);
    child.on("exit", () => {
      clearTimeout(timer);
      reject(new Error(`the window ended before "${pattern}": ${read()}`));
    });
    check();
  });
}

// Width, height, and how much the pixels vary, read by drawing the PNG on a canvas.
async function measure(png) {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    return await page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      let sum = 0;
      let squares = 0;
      const colours = new Set();
      for (let i = 0; i < pixels.length; i += 4) {
        const luma = 0.2126 * pixels[i] + 0.7152 * pixels[i + 1] + 0.0722 * pixels[i + 2];
        sum += luma;
        squares += luma * luma;
        if (colours.size < 5000) colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
      }
      const n = pixels.length / 4;
      return { width: image.width, height: image.height, variance: squares / n - (sum / n) ** 2, colours: colours.size };
    }, png.toString("base64"));
  } finally {
    await browser.close();
  }
}

const haveXvfb = spawnSync("sh", ["-c", "command -v xvfb-run"]).status === 0;

// Runs the window in `root` until its picture is written, checks the picture and that it ends
// cleanly on SIGTERM; answers the standard error it printed.
async function showWindow(t, root, { name, extraEnv = {} }) {
  const program = copyProgram(root, { withWindow: true });
  const windowProgram = path.join(path.dirname(program), "kelm-window");
  if (!existsSync(windowProgram)) {
    rmSync(root, { recursive: true, force: true });
    t.skip("this build has no window (WebKitGTK 4.1 was not found)");
    return null;
  }
  const snapshot = path.join(screens, `${name}.png`);
  rmSync(snapshot, { force: true });
  const env = environment(root, { KELM_LOCAL_ONLY: "1", KELM_WINDOW_SNAPSHOT: snapshot, ...extraEnv });
  const xvfb = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x900x24", program], {
    cwd: path.dirname(program), env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  xvfb.stderr.on("data", (chunk) => (err += chunk));
  try {
    const line = await waitFor(() => err, /window snapshot of (\S+) written to (.+)\n|window is not part of this build/, xvfb, 120000);
    assert.ok(!line[0].includes("not part of this build"), `kelm did not find its window program: ${err}`);
    assert.equal(line[1], "kelm://localhost/index.html");
    const shown = findKelm(xvfb.pid, program);
    assert.ok(shown, "the window runs in the process started as kelm");
    assert.equal(readlinkSync(`/proc/${shown}/exe`), windowProgram);
    assert.ok(existsSync(snapshot));
    const picture = await measure(readFileSync(snapshot));
    assert.deepEqual([picture.width, picture.height], [1140, 860], "the window opens at its configured size");
    assert.ok(picture.variance > 50, `the picture is not blank (luma variance ${picture.variance})`);
    assert.ok(picture.colours > 50, `the picture has drawn content (${picture.colours} colours)`);
    return err;
  } finally {
    // The web view's own processes (and xvfb-run's server) are taken before the program is told
    // to end: they may go on writing their caches into the home for a moment after it ended.
    const tree = processTree(xvfb.pid);
    const kelm = findKelm(xvfb.pid, program);
    if (kelm) process.kill(kelm, "SIGTERM");
    const status = await exited(xvfb);
    await treeEnded(tree);
    rmSync(root, { recursive: true, force: true });
    assert.equal(status, 0, `the window ends cleanly on SIGTERM: ${err}`);
    assert.doesNotMatch(err, /-CRITICAL \*\*/, "the window ends on SIGTERM without a GTK or GLib complaint");
  }
}

test("the window shows the page from its custom scheme", { skip: !haveXvfb && "xvfb-run is not installed" }, async (t) => {
  await showWindow(t, makeHome(), { name: "window" });
});

// The walk, run in the window's page: the Mail view from the rail, its newest row, and the
// conversation with the text of its newest message.
const kMailWalk = `
const until = async (find, what) => {
  const end = Date.now() + 60000;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error("nothing shows " + what);
    await new Promise((done) => setTimeout(done, 100));
  }
};
const rail = await until(() => [...document.querySelectorAll("nav[aria-label=Kelm] button")].find((b) => b.textContent.trim() === "Mail"), "the rail's Mail");
rail.click();
const row = await until(() => document.querySelector(".mail-row .row-open"), "a mail row");
const heading = document.querySelector(".day-heading").textContent;
row.click();
const article = await until(() => document.querySelector('article[aria-label="Conversation"]'), "the conversation");
const text = await until(() => {
  const turns = [...article.querySelectorAll(".turn")];
  const newest = turns[turns.length - 1];
  if (!newest) return null;
  const plain = newest.querySelector(".turn-text");
  if (plain && plain.textContent.trim()) return plain.textContent.trim();
  const frame = newest.querySelector('iframe[title="Message"]');
  const body = frame && frame.contentDocument && frame.contentDocument.body;
  return body && body.textContent.trim() ? body.textContent.trim() : null;
}, "the newest message's text");
return JSON.stringify({ heading, subject: article.querySelector("h1").textContent, text: text.slice(0, 80) });
`;

test("the window shows the Mail view and a conversation", { skip: !haveXvfb && "xvfb-run is not installed" }, async (t) => {
  // 301 generated messages: the newest is one of those that came with their text.
  const root = homeWithMail(301);
  const script = path.join(root, "walk.js");
  writeFileSync(script, kMailWalk);
  const err = await showWindow(t, root, { name: "window-conversation", extraEnv: { KELM_WINDOW_SNAPSHOT_SCRIPT: script } });
  if (err === null) return;
  const answered = err.match(/the window script answered: (.+)\n/);
  assert.ok(answered, `the walk reached the conversation: ${err}`);
  const walk = JSON.parse(answered[1]);
  assert.match(walk.heading, /2025/, "the rows of 2025 are headed by their month");
  assert.ok(walk.subject.trim().length > 0, "the conversation has its subject");
  assert.ok(walk.text.length > 0, "the newest message shows its text");
});
