// A long reply streamed into the chat view, the whole page in Chromium against serve mode with
// the local model stand-in: 10,000 tokens sent one line each, from the send to the reply drawn
// whole, while a long-task observer records every task of the page's main thread over 50 ms
// (the goal: none). A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node bench/chat_page_bench.mjs [--tokens N] [--runs N]
//
// Needs kelm_fake_ollama beside the program's build and the end-to-end suite's packages
// (scripts/test-e2e installs them).

import path from "node:path";
import { homeWithStore, launchBrowser, startLocalModel, startServe } from "../tests/e2e/lib.mjs";
import { median, ms } from "./page_calls.mjs";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}
const tokens = option("tokens", 10_000);
const runs = option("runs", 3);

const kAccount = "acc-bench";
const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', '2026-01-01T00:00:00.000Z');
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, approved_at, created_at, updated_at)
  VALUES ('cos-1', '${kAccount}', 'Kelm', 'cos', 'Chief of staff', 'You are Kelm.', 'pipeline', 'default', 'founder',
          '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');
`;

// The reply: paragraphs of a few sentences, a list now and then, so the Markdown has blocks to
// draw; each token a word and its space, as a model streams them.
function replyPieces(n) {
  const words = ["the", "board", "deck", "is", "due", "on", "Friday", "and", "Dana", "**asked**", "twice"];
  const out = [];
  for (let i = 0; i < n; i += 1) {
    let piece = `${words[i % words.length]} `;
    if (i % 60 === 59) piece += "\n\n";
    else if (i % 240 === 120) piece += "\n\n- a point\n- another point\n\n";
    out.push(piece);
  }
  return out;
}

function installObserver() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
}

async function oneRun(address, question) {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.addInitScript(installObserver);
    await page.goto(address);
    await page.locator(".rail-foot").waitFor();
    await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: "Chat" }).click();
    const composer = page.getByRole("textbox", { name: "Message to Kelm" });
    await composer.waitFor();
    await page.getByRole("button", { name: "Which model answers this conversation" }).waitFor();
    await composer.fill(question);
    const start = await page.evaluate(() => {
      window.__longTasks.length = 0;
      return performance.now();
    });
    await composer.press("Enter");
    await page.getByRole("button", { name: "Stop" }).waitFor();
    await page.getByRole("button", { name: "Send" }).waitFor({ timeout: 600_000 });
    const end = await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())))));
    const drawn = await page.locator(".chat-turn-assistant .markdown").last().textContent();
    const tasks = await page.evaluate(([from, to]) => window.__longTasks.filter((t) => t.start >= from && t.start <= to), [start, end]);
    return {
      total: end - start,
      words: drawn.split(/\s+/).filter((w) => w !== "" && !w.includes("point") && w !== "a" && w !== "another").length,
      longest: tasks.reduce((m, t) => Math.max(m, t.duration), 0),
      over: tasks.length,
    };
  } finally {
    await browser.close();
  }
}

const question = "Stream the long reply please";
const root = homeWithStore("ada@acme.example", kStore);
const model = await startLocalModel(root, {
  models: ["llama3.1:8b"],
  chat: [{ marker: question, last: true, pieces: replyPieces(tokens) }],
});
const server = await startServe({ root, extraEnv: { OLLAMA_HOST: model.url } });
try {
  const results = [];
  for (let r = 0; r < runs; r += 1) results.push(await oneRun(server.address, question));
  console.log(`\n${runs} runs, ${tokens.toLocaleString("en-US")} tokens, window 1280×860 (${path.basename(process.env.KELM_BIN ?? "debug build")})\n`);
  console.log("| | median | worst run |\n|---|---|---|");
  console.log(`| send to the whole reply drawn | ${ms(median(results.map((x) => x.total)))} | ${ms(Math.max(...results.map((x) => x.total)))} |`);
  console.log(`| longest main-thread task while it streams (goal ≤ 50 ms) | ${ms(median(results.map((x) => x.longest)))} | ${ms(Math.max(...results.map((x) => x.longest)))} |`);
  console.log(`| tasks over 50 ms while it streams (goal 0) | ${median(results.map((x) => x.over))} | ${Math.max(...results.map((x) => x.over))} |`);
  const short = results.filter((x) => x.words < tokens);
  if (short.length > 0) console.log(`\n${short.length} run(s) drew fewer words than were sent: ${short.map((x) => x.words).join(", ")}`);
} finally {
  await server.stop();
  await model.stop();
}
