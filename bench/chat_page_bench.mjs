// A long reply streamed into the chat view, the whole page in Chromium against serve mode with
// the local model stand-in: 10,000 tokens sent one line each, from the send to the reply drawn
// whole, while a trace records every task of the page's main thread: the longest, and how many
// ran over 50 ms (the goal: none), by the wall clock and by the time the thread was on a core.
// A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node bench/chat_page_bench.mjs [--tokens N] [--runs N] [--trace FILE]
//
// With --trace, one more run, left out of the figures, writes its trace to FILE with the V8
// profiler's samples, to open in Chromium's performance panel and see what the longest task did.
//
// Needs kelm_fake_ollama beside the program's build and the end-to-end suite's packages
// (scripts/test-e2e installs them).

import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { homeWithStore, startLocalModel, startServe } from "../tests/e2e/lib.mjs";
import { median, ms, option, withRecordedPage } from "./page_calls.mjs";

const tokens = option("tokens", 10_000);
const runs = option("runs", 3);
const traceAt = process.argv.indexOf("--trace");
const traceFile = traceAt > 0 ? process.argv[traceAt + 1] : null;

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

// The page's main-thread tasks between two moments of a trace, each with its wall time and the
// time the thread actually ran (on a loaded machine the two part: a task can wait for a core).
function mainTasks(events, from, to) {
  const main = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain")
    .map((e) => `${e.pid}:${e.tid}`));
  return events.filter((e) => e.ph === "X" && e.name === "RunTask" && main.has(`${e.pid}:${e.tid}`) && e.ts >= from && e.ts <= to)
    .map((e) => ({ wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 }));
}

async function oneRun(address, question, keepTrace) {
  return withRecordedPage(address, async (page) => {
    await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: "Chat" }).click();
    const composer = page.getByRole("textbox", { name: "Message to Kelm" });
    await composer.waitFor();
    await page.getByRole("button", { name: "Which model answers this conversation" }).waitFor();
    await composer.fill(question);

    // The test tool sets up its polling helper in the page on the first wait for a function: done
    // here, before the trace, so the tool's own start is not taken for one of the page's tasks.
    await page.waitForFunction(() => true);
    const cdp = await page.context().newCDPSession(page);
    const events = [];
    cdp.on("Tracing.dataCollected", (d) => events.push(...d.value));
    const complete = new Promise((done) => cdp.once("Tracing.tracingComplete", done));
    const categories = ["devtools.timeline", "disabled-by-default-devtools.timeline"];
    if (keepTrace) categories.push("v8.execute", "disabled-by-default-v8.cpu_profiler");
    await cdp.send("Tracing.start", { categories: categories.join(","), transferMode: "ReportEvents" });
    // Marks in the trace's own clock around the stream.
    const mark = (label) => page.evaluate((l) => console.timeStamp(l), label);
    const replies = () => document.querySelectorAll(".chat-turn-assistant .markdown").length;
    const before = await page.evaluate(replies);
    await mark("bench-send");
    const started = Date.now();
    await composer.press("Enter");
    // Polled cheaply, twice a second: the test tool's own queries would run on the page's main
    // thread. Done once a new reply is drawn and the composer offers Send again.
    await page.waitForFunction(
      (n) => document.querySelectorAll(".chat-turn-assistant .markdown").length > n && document.querySelector('.chat-send[aria-label="Send"]'),
      before,
      { polling: 500, timeout: 600_000 },
    );
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const total = Date.now() - started;
    await mark("bench-drawn");
    await cdp.send("Tracing.end");
    await complete;
    const at = (label) => events.find((e) => e.name === "TimeStamp" && e.args?.data?.message === label)?.ts;
    const tasks = mainTasks(events, at("bench-send"), at("bench-drawn"));
    if (keepTrace) fs.writeFileSync(traceFile, JSON.stringify({ traceEvents: events }));
    const drawn = await page.locator(".chat-turn-assistant .markdown").last().evaluate((el) => el.innerText);
    return {
      total,
      words: drawn.split(/\s+/).filter((w) => w !== "" && w !== "-" && w !== "•" && !/^(a|another|point)$/.test(w)).length,
      wall: Math.max(0, ...tasks.map((t) => t.wall)),
      cpu: Math.max(0, ...tasks.map((t) => t.cpu)),
      overWall: tasks.filter((t) => t.wall > 50).length,
      overCpu: tasks.filter((t) => t.cpu > 50).length,
    };
  });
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
  for (let r = 0; r < runs; r += 1) results.push(await oneRun(server.address, question, false));
  // Under the profiler a run is slower: its figures are left out.
  if (traceFile !== null) await oneRun(server.address, question, true);
  console.log(`\n${runs} runs, ${tokens.toLocaleString("en-US")} tokens, window 1280×860 (${path.basename(process.env.KELM_BIN ?? "debug build")})\n`);
  console.log("| | median | worst run |\n|---|---|---|");
  console.log(`| send to the whole reply drawn | ${ms(median(results.map((x) => x.total)))} | ${ms(Math.max(...results.map((x) => x.total)))} |`);
  const row = (label, key, format) =>
    console.log(`| ${label} | ${format(median(results.map((x) => x[key])))} | ${format(Math.max(...results.map((x) => x[key])))} |`);
  row("longest main-thread task, wall clock (goal ≤ 50 ms)", "wall", ms);
  row("longest main-thread task, time on a core", "cpu", ms);
  row("tasks over 50 ms, wall clock (goal 0)", "overWall", String);
  row("tasks over 50 ms, time on a core", "overCpu", String);
  console.log(`\nload average while it ran: ${os.loadavg().map((x) => x.toFixed(1)).join(", ")} on ${os.cpus().length} cores`);
  const short = results.filter((x) => x.words < tokens);
  if (short.length > 0) console.log(`\n${short.length} run(s) drew fewer words than were sent: ${short.map((x) => x.words).join(", ")}`);
} finally {
  await server.stop();
  await model.stop();
}
