// The Mail view over a large store, the whole page in Chromium against serve mode: opening the
// view to its first rows painted, and each "Older mail" page to its rows painted, each beside the
// time `index_mailbox` itself took (from the page sending the call to its answer arriving), so
// the difference is the page's own work; and the page's memory (JavaScript heap after a
// collection, and the number of elements) as the pages add up. A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node bench/mail_page_bench.mjs [--messages N] [--pages N] [--runs N]
//
// The store is generated before the first run and not timed (kelm_mail_store beside the program's
// build). Needs the end-to-end suite's packages (scripts/test-e2e installs them).

import { homeWithMail, startServe } from "../tests/e2e/lib.mjs";
import { allAnswered, median, ms, option, withRecordedPage } from "./page_calls.mjs";

const messages = option("messages", 100_000);
const pages = option("pages", 50);
const runs = option("runs", 3);

async function oneRun(page, browser) {
  // The shell's own start-up calls are answered first: the store answers one call at a time, and
  // the opening is to be timed on its own, not behind them.
  const answered = () => allAnswered(page);
  await answered();
  await page.waitForTimeout(500);
  await answered();
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const memory = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const of = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { heap: of("JSHeapUsedSize") / 1048576, nodes: of("Nodes"), elements: await page.evaluate(() => document.querySelectorAll("*").length) };
  };
  // Until the wanted number of rows is listed, then two frames: the rows are painted.
  const painted = (listed) =>
    page.evaluate(
      (want) =>
        new Promise((done) => {
          const check = () => {
            const n = [...document.querySelectorAll(".mail-block")].reduce((s, b) => s + Number(b.dataset.rows), 0);
            if (n >= want && document.querySelector(".mail-row")) {
              requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));
            } else {
              requestAnimationFrame(check);
            }
          };
          check();
        }),
      listed,
    );
  const lastCall = () => page.evaluate(() => window.__allCalls.filter((c) => c.cmd === "index_mailbox").at(-1));

  const start = await page.evaluate(() => {
    const at = performance.now();
    [...document.querySelectorAll("nav[aria-label=Kelm] button")].find((b) => b.textContent.trim() === "Mail").click();
    return at;
  });
  const shown = await painted(200);
  const first = await lastCall();
  const open = { total: shown - start, command: first.answered - first.sent, page: shown - start - (first.answered - first.sent) };
  if (process.env.KELM_BENCH_EACH) {
    const during = await page.evaluate((from) => window.__allCalls.filter((c) => c.answered >= from), start);
    for (const c of during) console.log(`open: ${c.cmd} sent +${(c.sent - start).toFixed(1)} answered +${(c.answered - start).toFixed(1)} ms`);
    console.log(`open: first rows painted +${(shown - start).toFixed(1)} ms`);
  }

  const paging = [];
  const memoryAt = [{ page: 1, ...(await memory()) }];
  for (let n = 1; n <= pages; n += 1) {
    const clicked = await page.evaluate(() => {
      const at = performance.now();
      [...document.querySelectorAll("button.older")][0].click();
      return at;
    });
    const done = await painted((n + 1) * 200);
    const call = await lastCall();
    paging.push({ total: done - clicked, command: call.answered - call.sent, page: done - clicked - (call.answered - call.sent) });
    if (process.env.KELM_BENCH_EACH) console.log(`page ${n + 1}: ${JSON.stringify(paging[paging.length - 1])}`);
    // The page settles (the observer takes the rows out of view away) before memory is read.
    await page.waitForTimeout(100);
    if (n === 10 || n === 25 || n === pages) memoryAt.push({ page: n + 1, ...(await memory()) });
  }
  return { open, paging, memoryAt };
}

console.log(`generating ${messages.toLocaleString("en-US")} messages (not timed)`);
const root = homeWithMail(messages);
const server = await startServe({ root });
try {
  const results = [];
  for (let r = 0; r < runs; r += 1) results.push(await withRecordedPage(server.address, oneRun));
  console.log(`\n${runs} runs, ${messages.toLocaleString("en-US")} messages, ${pages} pages of "Older mail", window 1280×860, medians\n`);
  console.log("| | whole | index_mailbox | page work |\n|---|---|---|---|");
  const row = (name, list) => console.log(`| ${name} | ${ms(median(list.map((x) => x.total)))} | ${ms(median(list.map((x) => x.command)))} | ${ms(median(list.map((x) => x.page)))} |`);
  row("open the Mail view to the first rows painted", results.map((x) => x.open));
  row(`an "Older mail" page (all ${pages} of every run)`, results.flatMap((x) => x.paging));
  row("the last 10 pages", results.flatMap((x) => x.paging.slice(-10)));
  const worst = Math.max(...results.flatMap((x) => x.paging.map((p) => p.page)));
  console.log(`\nslowest page's own work: ${ms(worst)}\n`);
  console.log("| after page | JS heap | DOM nodes | elements |\n|---|---|---|---|");
  for (let i = 0; i < results[0].memoryAt.length; i += 1) {
    const at = results.map((x) => x.memoryAt[i]);
    console.log(`| ${at[0].page} | ${median(at.map((m) => m.heap)).toFixed(1)} MiB | ${median(at.map((m) => m.nodes))} | ${median(at.map((m) => m.elements))} |`);
  }
} finally {
  await server.stop();
}
