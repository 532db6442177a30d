// Serve mode's memory over a soak while clients write thousands of chat threads through its page
// bridge: each client stores a new conversation of a few turns and then reads the agent's list
// again, as the chat view does after every save. Once as the page read the list before it was
// paged (every thread in each answer) and once as it reads it now (the newest page and one more),
// one serve-mode program after the other on the same machine. The program's resident memory is
// sampled from /proc while the soak runs. A plain script printing a table:
//
//   KELM_BIN=build/release/src/app/kelm node --experimental-websocket bench/serve_memory_bench.mjs \
//     [--threads N] [--clients N] [--page N]
//
// A sanitizer build keeps freed memory aside for a while (its quarantine) and so grows by that
// much whatever the program does; the script hands such a build ASAN_OPTIONS from its own
// environment, so `ASAN_OPTIONS=quarantine_size_mb=0` measures the program's own holding.

import { startServe } from "../tests/e2e/lib.mjs";
import { connect, memory, option } from "./page_calls.mjs";

const threads = option("threads", 5000);
const clients = option("clients", 20);
const page = option("page", 50);

if (typeof WebSocket === "undefined") {
  console.error("run with node --experimental-websocket (node 20) or node 22 or later");
  process.exit(2);
}

const kAccount = "acc-soak";
const kAgent = "cos-soak";

const turn = (role, text) => ({ role, text, model: role === "user" ? null : "llama3.1:8b", ms: null, tools: null, proposals: null, error: false, stopped: false });

async function soak(label, listArgs) {
  const extraEnv = process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {};
  const kelm = await startServe({ extraEnv });
  const pid = kelm.child.pid;
  const samples = [];
  const sampler = setInterval(() => samples.push(memory(pid)), 200);
  const started = memory(pid);
  const began = performance.now();
  let written = 0;
  let failures = 0;
  let lastBytes = 0;
  let lastCount = 0;
  const bridges = await Promise.all(Array.from({ length: clients }, () => connect(kelm)));
  await Promise.all(bridges.map(async (bridge, c) => {
    while (written < threads) {
      const n = ++written;
      const at = new Date(Date.UTC(2026, 0, 1) + n * 1000).toISOString();
      const thread = { id: `soak-${c}-${n}`, account: kAccount, agentId: kAgent, title: `What is due for customer ${n}?`, createdAt: at, updatedAt: at, turns: 0 };
      const saved = await bridge.call("chat_save", {
        thread,
        turns: [turn("user", `What is due for customer ${n}?`), turn("assistant", "The invoice of March and the signed order form, both by Friday.")],
      });
      const listed = await bridge.call("chat_threads", { account: kAccount, agentId: kAgent, ...listArgs });
      if (!saved.ok || !listed.ok) failures += 1;
      lastBytes = listed.bytes;
      lastCount = listed.value?.length ?? 0;
    }
  }));
  const seconds = (performance.now() - began) / 1000;
  clearInterval(sampler);
  const ended = memory(pid);
  for (const bridge of bridges) bridge.close();
  const status = await kelm.stop();
  const peak = Math.max(ended.hwm, ...samples.map((s) => s.rss));
  const peakAnon = Math.max(ended.anon, ...samples.map((s) => s.anon));
  return { label, started: started.rss, peak, peakAnon, ended, startedAnon: started.anon, seconds, calls: (2 * threads) / seconds, lastBytes, lastCount, failures, status };
}

const runs = [
  await soak("every thread (as before)", {}),
  await soak(`newest ${page} and one more (now)`, { limit: page + 1 }),
];
const mib = (v) => `${v.toFixed(0)} MiB`;
console.log(`${threads} threads written by ${clients} clients, each save followed by a read of the list`);
// Resident memory is the heap and stacks (anonymous) and the pages of the program's own file and
// libraries it has touched (file): only the first is what the soak can make grow without bound.
console.log("| list read | RSS at start (anonymous) | peak RSS (anonymous) | RSS at end (anonymous + file) | last answer | calls/s | failed |");
console.log("|---|---|---|---|---|---|---|");
for (const r of runs) {
  console.log(`| ${r.label} | ${mib(r.started)} (${mib(r.startedAnon)}) | ${mib(r.peak)} (${mib(r.peakAnon)}) | ${mib(r.ended.rss)} (${mib(r.ended.anon)} + ${mib(r.ended.file)}) | ${(r.lastBytes / 1024).toFixed(0)} KiB, ${r.lastCount} threads | ${r.calls.toFixed(0)} | ${r.failures} |`);
}
if (runs.some((r) => r.failures > 0 || r.status !== 0)) process.exitCode = 1;
