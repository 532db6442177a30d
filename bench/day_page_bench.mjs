// The day view over a large store, the whole page in Chromium against serve mode: opening the view
// from another one to its day line painted, beside the time its commands took (from the first one
// sent to the last one answered), so the difference is the page's own work. The store holds the
// generated mail and today's brief as the brief pass stores it. A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node bench/day_page_bench.mjs [--messages N] [--runs N]
//
// The store is generated before the first run and not timed (kelm_mail_store beside the program's
// build). Needs the end-to-end suite's packages (scripts/test-e2e installs them).

import { execFileSync } from "node:child_process";
import path from "node:path";
import { homeWithMail, startServe } from "../tests/e2e/lib.mjs";
import { allAnswered, median, ms, option, withRecordedPage } from "./page_calls.mjs";

const messages = option("messages", 100_000);
const runs = option("runs", 5);

// The commands the day view reads when it opens.
const kDayCommands = ["brief", "pass_status", "prepared_list", "ledger_list", "index_chains", "index_stats", "ledger_counts"];

async function oneRun(page) {
  const answered = () => allAnswered(page);
  // The day is opened from another view, after the shell's own start-up calls were answered.
  await page.evaluate(() => [...document.querySelectorAll("nav[aria-label=Kelm] button")].find((b) => b.textContent.trim() === "Memory").click());
  await answered();
  await page.waitForTimeout(500);
  await answered();

  const start = await page.evaluate(() => {
    const at = performance.now();
    [...document.querySelectorAll("nav[aria-label=Kelm] button")].find((b) => b.textContent.trim() === "The day").click();
    return at;
  });
  // The brief and the day line drawn with their answers, then two frames: painted.
  const shown = await page.evaluate(
    () =>
      new Promise((done) => {
        const check = () => {
          const strip = document.querySelector(".day-strip")?.textContent ?? "";
          const ready = document.querySelector(".day-top h1 strong") && document.querySelector(".spine-item") && /of [1-9]/.test(strip);
          if (ready) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
          else requestAnimationFrame(check);
        };
        check();
      }),
  );
  await answered();
  const calls = await page.evaluate(
    ([from, names]) => window.__allCalls.filter((c) => c.sent >= from && names.includes(c.cmd)),
    [start, kDayCommands],
  );
  const firstSent = Math.min(...calls.map((c) => c.sent));
  const lastAnswered = Math.max(...calls.filter((c) => c.answered <= shown).map((c) => c.answered));
  const commands = lastAnswered - firstSent;
  if (process.env.KELM_BENCH_EACH) {
    for (const c of calls) console.log(`open: ${c.cmd} sent +${(c.sent - start).toFixed(1)} answered +${(c.answered - start).toFixed(1)} ms`);
    console.log(`open: day painted +${(shown - start).toFixed(1)} ms`);
  }
  return { total: shown - start, commands, page: shown - start - commands };
}

console.log(`generating ${messages.toLocaleString("en-US")} messages (not timed)`);
const root = homeWithMail(messages);
const today = new Date().toISOString().slice(0, 10);
const now = new Date().toISOString();
const brief = JSON.stringify({
  headline: "Three people are waiting on **you**",
  content: "Dana wants the board deck by Friday. The lease renewal needs a signature.",
  model: "bench",
  prompt_version: null,
  coverage: { owed: { reading: "complete", items: 3 }, mail: { reading: "partial", items: 40, reason: "still reading" }, calendar: { reading: "unavailable", items: 0 }, tasks: { reading: "complete", items: 0 } },
}).replaceAll("'", "''");
execFileSync("sqlite3", [path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3"),
  `INSERT INTO generated_docs (kind, id, for_date, data, generated_at, updated_at) VALUES ('brief', '${today}', '${today}', '${brief}', '${now}', '${now}')`]);
const server = await startServe({ root });
try {
  const results = [];
  for (let r = 0; r < runs; r += 1) results.push(await withRecordedPage(server.address, oneRun));
  console.log(`\n${runs} runs, ${messages.toLocaleString("en-US")} messages, window 1280×860, medians\n`);
  console.log("| | whole | its commands | page work |\n|---|---|---|---|");
  console.log(`| open the day view to the brief and the day line painted | ${ms(median(results.map((x) => x.total)))} | ${ms(median(results.map((x) => x.commands)))} | ${ms(median(results.map((x) => x.page)))} |`);
  console.log(`\nslowest run's page work: ${ms(Math.max(...results.map((x) => x.page)))}`);
} finally {
  await server.stop();
}
