// Serve mode's resident memory over a long soak on a large store: 100 readers over the page
// bridge asking what the page asks (the pass list, the mail list and an older page of it, a search,
// the mail view's counts, what Kelm is doing, the reading progress, the index totals), each after a
// short pause, and a few writers saving and deleting chat conversations and adding and removing an
// own address, while the program's scheduler runs its passes. The program's resident memory (and
// its anonymous part, the heap and stacks: the rest is pages of its own file and libraries) is
// printed at every window's end with the window's calls and answer times; the peak is the
// kernel's high-water mark. A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node --experimental-websocket bench/serve_soak_bench.mjs \
//     [--messages N] [--minutes M] [--every M] [--readers N] [--writers N] [--pause-ms N] \
//     [--program PATH]...
//
// Defaults: 100,000 messages (made before the soak by kelm_mail_store beside the program's build),
// 60 minutes in windows of 5, 100 readers, 4 writers, 200 ms between a client's calls. --program,
// given more than once, soaks each build at the same time on a store of its own, so that the
// builds are measured side by side on the same machine; by default KELM_BIN's alone. A shorter
// --minutes gives the curve's start only: say so beside its figures.

import { homeWithMail, startServe } from "../tests/e2e/lib.mjs";
import { connect, memory, option, texts } from "./page_calls.mjs";

const messages = option("messages", 100_000);
const minutes = option("minutes", 60);
const every = option("every", 5);
const readers = option("readers", 100);
const writers = option("writers", 4);
const pauseMs = option("pause-ms", 200);
const programs = texts("program");
if (programs.length === 0) programs.push(undefined);

if (typeof WebSocket === "undefined") {
  console.error("run with node --experimental-websocket (node 20) or node 22 or later");
  process.exit(2);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const kAccount = "acc-soak";
const kAgent = "cos-soak";
const words = ["invoice", "meeting", "contract", "project", "update", "review"];

// The calls of one reader in turn; an older page of the list starts below the first page's last
// row, once a first page has been read.
function readerCalls(older) {
  const calls = [
    ["pass_status", {}],
    ["index_mailbox", { limit: 50 }],
    ["index_mailbox_facets", {}],
    ["kelm_doing", {}],
    ["index_mailbox", { limit: 50, filter: { query: words[Math.floor(Math.random() * words.length)] } }],
    ["mail_progress", {}],
    ["index_stats", {}],
  ];
  if (older.at) calls.push(["index_mailbox", { limit: 50, beforeAt: older.at, beforeId: older.id }]);
  return calls;
}

const turn = (role, text) => ({ role, text, model: role === "user" ? null : "llama3.1:8b", ms: null, tools: null, proposals: null, error: false, stopped: false });

// One program soaked on its own home: its samples at every window's end.
async function soak(program, root) {
  const kelm = await startServe({ root, program });
  const pid = kelm.child.pid;
  const label = program ?? process.env.KELM_BIN ?? "the build's program";
  const started = memory(pid);
  const windows = [];
  let window = { calls: 0, failures: 0, times: [] };
  let stopping = false;
  const record = (began, answer) => {
    window.calls += 1;
    window.times.push(performance.now() - began);
    if (!answer.ok) window.failures += 1;
  };
  const older = {};
  const reader = async (bridge, r) => {
    for (let n = r; !stopping; n += 1) {
      const calls = readerCalls(older);
      const [cmd, args] = calls[n % calls.length];
      const began = performance.now();
      const answer = await bridge.call(cmd, args);
      record(began, answer);
      if (cmd === "index_mailbox" && !args.beforeAt && !args.filter && answer.ok && answer.value?.length) {
        const last = answer.value.at(-1);
        older.at = last.received_at;
        older.id = last.id;
      }
      await sleep(pauseMs);
    }
  };
  const writer = async (bridge, w) => {
    const alias = `soak-writer-${w}@example.com`;
    const saved = [];
    for (let n = 0; !stopping; n += 1) {
      const at = new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
      const id = `soak-${w}-${n}`;
      const thread = { id, account: kAccount, agentId: kAgent, title: `What is due for customer ${n}?`, createdAt: at, updatedAt: at, turns: 0 };
      let began = performance.now();
      record(began, await bridge.call("chat_save", { thread, turns: [turn("user", `What is due for customer ${n}?`), turn("assistant", "The invoice of March and the signed order form, both by Friday.")] }));
      saved.push(id);
      // The store keeps a writer's last twenty conversations: it does not grow through the soak.
      if (saved.length > 20) {
        began = performance.now();
        record(began, await bridge.call("chat_delete", { threadId: saved.shift() }));
      }
      began = performance.now();
      record(began, await bridge.call(n % 2 === 0 ? "owner_alias_add" : "owner_alias_remove", { address: alias }));
      await sleep(pauseMs * 2);
    }
  };
  // A few at a time: serve mode holds only so many connections that have not yet shown the token.
  const bridges = [];
  while (bridges.length < readers + writers) {
    const n = Math.min(16, readers + writers - bridges.length);
    bridges.push(...(await Promise.all(Array.from({ length: n }, () => connect(kelm)))));
  }
  const clients = [
    ...bridges.slice(0, readers).map((bridge, r) => reader(bridge, r)),
    ...bridges.slice(readers).map((bridge, w) => writer(bridge, w)),
  ];
  const began = performance.now();
  let peakAnon = started.anon;
  for (let end = every; end <= minutes + 1e-9; end += every) {
    while (performance.now() - began < end * 60_000) {
      await sleep(Math.min(10_000, end * 60_000 - (performance.now() - began)));
      peakAnon = Math.max(peakAnon, memory(pid).anon);
    }
    const at = memory(pid);
    const sorted = [...window.times].sort((a, b) => a - b);
    const pick = (q) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : 0);
    windows.push({ end, ...at, calls: window.calls, failures: window.failures, p50: pick(0.5), p99: pick(0.99) });
    console.log(`  ${label}: ${end} min, RSS ${at.rss.toFixed(0)} MiB (anonymous ${at.anon.toFixed(0)}), ${window.calls} calls, p99 ${pick(0.99).toFixed(0)} ms`);
    window = { calls: 0, failures: 0, times: [] };
  }
  stopping = true;
  await Promise.all(clients);
  for (const bridge of bridges) bridge.close();
  const ended = memory(pid);
  const status = await kelm.stop();
  return { label, started, windows, peak: ended.hwm, peakAnon, status };
}

console.log(`Serve mode on ${messages} messages: ${readers} readers and ${writers} writers for ${minutes} minutes, ${pauseMs} ms between a client's calls`);
// Every store is made before any program starts, so that the soaks start together.
const homes = programs.map(() => homeWithMail(messages));
const runs = await Promise.all(programs.map((program, i) => soak(program, homes[i])));
const mib = (v) => `${v.toFixed(0)}`;
for (const run of runs) {
  console.log(`\n${run.label}: resident memory (MiB) at the end of every ${every} minutes`);
  console.log("| minutes | RSS | anonymous | calls | failed | p50 ms | p99 ms |");
  console.log("|---:|---:|---:|---:|---:|---:|---:|");
  console.log(`| start | ${mib(run.started.rss)} | ${mib(run.started.anon)} | | | | |`);
  for (const w of run.windows) {
    console.log(`| ${w.end} | ${mib(w.rss)} | ${mib(w.anon)} | ${w.calls} | ${w.failures} | ${w.p50.toFixed(1)} | ${w.p99.toFixed(1)} |`);
  }
  console.log(`peak RSS ${mib(run.peak)} MiB, peak anonymous ${mib(run.peakAnon)} MiB; the program ended with ${run.status}`);
}
if (runs.some((r) => r.status !== 0 || r.windows.some((w) => w.failures > 0))) process.exitCode = 1;
