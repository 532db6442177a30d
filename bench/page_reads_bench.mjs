// Serve mode's page reads under many clients over a large store, through the page bridge as the
// page makes them. First `clients` connections each ask what the open mail view and settings sheet
// ask (`pass_status`, `index_mailbox`, `index_mailbox_facets`, `mail_progress`), one after another,
// in a closed loop (the next call as soon as the last is answered) and paced (about one call a
// second each). Then one connection asks the worst search the program takes (its longest phrase
// of the corpus's commonest word) again and again, while three others read the stats, the list and
// the founder's settings: how long the search takes and what the others wait meanwhile. Each
// figure for the program under test and, given `--before PATH`, for an earlier build beside it,
// the two alternating round by round on one copy of the same store, so a drift of the shared
// machine hits both alike. A plain script printing tables; meant for Release builds:
//
//   KELM_BIN=build/release/src/app/kelm node --experimental-websocket bench/page_reads_bench.mjs \
//     [--before PATH] [--messages N] [--clients N] [--seconds N] [--rounds N] [--store FILE]
//
// The store is generated before the first round and not timed (kelm_mail_store beside the
// program's build), or taken from `--store FILE` (one such a run generated, to run again on it).
// The serve mode's own scheduler runs beside the calls, as it does for the page. To hold both
// programs to the same cores, run the script under taskset.

import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { environment, homeWithMail, makeHome } from "../tests/e2e/lib.mjs";
import { connectBridge, option } from "./page_calls.mjs";

if (typeof WebSocket === "undefined") {
  console.error("run with node --experimental-websocket (node 20) or node 22 or later");
  process.exit(2);
}

const messages = option("messages", 100_000);
const clients = option("clients", 100);
const seconds = option("seconds", 15);
const rounds = option("rounds", 2);
const beforeAt = process.argv.indexOf("--before");
const programs = [{ name: "this build", program: path.resolve(process.env.KELM_BIN ?? "build/release/src/app/kelm") }];
if (beforeAt > 0) programs.unshift({ name: "before", program: path.resolve(process.argv[beforeAt + 1]) });
for (const { program } of programs) {
  if (!existsSync(program)) throw new Error(`the program ${program} is not built`);
}

// Every message of the generated corpus names its sender: the commonest word, in every message.
const kWord = "sender";
const phraseOf = (words) => Array.from({ length: words }, () => kWord).join(" ");
// The longest phrases the two builds take: 1,000 characters, and 32 words.
const searches = [
  { name: `${kWord} × 142 (1,000 characters)`, query: phraseOf(142) },
  { name: `${kWord} × 32`, query: phraseOf(32) },
];

const pageReads = [
  ["pass_status", {}],
  ["index_mailbox", { limit: 200 }],
  ["index_mailbox_facets", {}],
  ["mail_progress", {}],
];

const percentile = (list, p) => {
  if (list.length === 0) return NaN;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Serve mode of `program` on a copy of the generated store, answering once its first line came.
async function serve(program, store) {
  const root = makeHome();
  const folder = path.join(root, "home/.local/share/app.kelm.desktop");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const suffix of ["", "-wal"]) {
    if (existsSync(store + suffix)) copyFileSync(store + suffix, path.join(folder, "index.sqlite3" + suffix));
  }
  const child = spawn(program, ["--serve"], { env: environment(root, { KELM_LOCAL_ONLY: "1" }), stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.resume();
  const address = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
    child.once("exit", (code) => reject(new Error(`serve mode ended with ${code} before its address`)));
  });
  const url = new URL(address);
  return {
    port: url.port,
    token: new URLSearchParams(url.hash.slice(1)).get("token"),
    async stop() {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await ended;
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Each bridge calls what `next(b)` names ({label, cmd, args}) until the time is up, `pace` ms
// apart from the start of one call to the start of the next (0: at once); answers every call's
// time by label, and the failures with their first sentence.
async function load(bridges, next, { ms, pace }) {
  const times = new Map();
  const failures = new Map();
  const end = performance.now() + ms;
  await Promise.all(
    bridges.map(async (bridge, b) => {
      if (pace) await sleep((pace * b) / bridges.length);
      while (performance.now() < end) {
        const { label, cmd, args } = next(b);
        const sent = performance.now();
        const answer = await bridge.call(cmd, args);
        const took = performance.now() - sent;
        if (!times.has(label)) times.set(label, []);
        times.get(label).push(took);
        if (!answer.ok) {
          const seen = failures.get(label) ?? { count: 0, error: answer.error };
          seen.count += 1;
          failures.set(label, seen);
        }
        if (pace) await sleep(Math.max(0, sent + pace - performance.now()));
      }
    }),
  );
  return { times, failures };
}

const rows = [];
function record(round, program, loadName, { times, failures }) {
  for (const [label, list] of times) {
    rows.push({ round, program, load: loadName, label, calls: list.length, p50: percentile(list, 0.5), p99: percentile(list, 0.99), failed: failures.get(label) });
  }
}

const call = (cmd, args, label = cmd) => ({ label, cmd, args });

async function oneRound(round, { name, program }, store) {
  const kelm = await serve(program, store);
  try {
    // A few at a time: serve mode takes only so many connections at once that have not yet shown
    // their token.
    const bridges = [];
    while (bridges.length < clients) {
      const batch = Math.min(16, clients - bridges.length);
      bridges.push(...(await Promise.all(Array.from({ length: batch }, () => connectBridge(kelm)))));
    }
    // Each reader's first statements read the schema, and the first page the file: not timed.
    await Promise.all(bridges.slice(0, 8).map((bridge) => Promise.all(pageReads.map(([cmd, args]) => bridge.call(cmd, args)))));
    const turn = bridges.map((_, b) => b);
    const inTurn = (b) => call(...pageReads[turn[b]++ % pageReads.length]);
    record(round, name, "closed loop", await load(bridges, inTurn, { ms: seconds * 1000, pace: 0 }));
    record(round, name, "1 call/s each", await load(bridges, inTurn, { ms: seconds * 1000, pace: 1000 }));
    const others = [call("index_stats", {}), call("index_mailbox", { limit: 200 }), call("personal_get", {})];
    for (const search of searches) {
      const asks = (b) => (b === 0 ? call("index_mailbox", { limit: 200, filter: { query: search.query } }, "the search itself") : others[(b - 1) % others.length]);
      record(round, name, `beside ${search.name}`, await load(bridges.slice(0, 4), asks, { ms: seconds * 1000, pace: 0 }));
    }
    for (const bridge of bridges) bridge.close();
  } finally {
    await kelm.stop();
  }
}

const storeAt = process.argv.indexOf("--store");
let home;
let store;
if (storeAt > 0) {
  store = path.resolve(process.argv[storeAt + 1]);
} else {
  console.log(`generating ${messages} messages…`);
  home = homeWithMail(messages);
  store = path.join(home, "home/.local/share/app.kelm.desktop/index.sqlite3");
}
for (let round = 1; round <= rounds; round += 1) {
  for (const program of programs) await oneRound(round, program, store);
}
if (home) rmSync(home, { recursive: true, force: true });

// The rounds' figures side by side: the median over rounds of each figure.
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : "–");
const middle = (list) => percentile(list, 0.5);
// In the order the loads ran, each load's commands in the order of the page's reads.
const order = ["the search itself", ...pageReads.map(([cmd]) => cmd), "index_stats", "personal_get"];
const loads = [...new Set(rows.map((r) => r.load))];
const keys = [...new Set(rows.map((r) => `${r.load}\u0000${r.label}`))].sort((a, b) => {
  const [loadA, labelA] = a.split("\u0000");
  const [loadB, labelB] = b.split("\u0000");
  return loads.indexOf(loadA) - loads.indexOf(loadB) || order.indexOf(labelA) - order.indexOf(labelB);
});
console.log(`\n${storeAt > 0 ? store : `${messages} messages`}, ${clients} clients, ${seconds} s a load, ${rounds} rounds; medians over the rounds`);
console.log(`| load | command | ${programs.map((p) => `${p.name}: calls, p50, p99`).join(" | ")} |`);
console.log(`|---|---|${programs.map(() => "---").join("|")}|`);
for (const key of keys) {
  const [loadName, label] = key.split("\u0000");
  const cells = programs.map(({ name }) => {
    const mine = rows.filter((r) => r.program === name && r.load === loadName && r.label === label);
    if (mine.length === 0) return "–";
    const failed = mine.find((r) => r.failed)?.failed;
    const note = failed ? ` (${failed.count} refused: "${failed.error}")` : "";
    return `${middle(mine.map((r) => r.calls))}, ${ms(middle(mine.map((r) => r.p50)))}, ${ms(middle(mine.map((r) => r.p99)))}${note}`;
  });
  console.log(`| ${loadName} | ${label} | ${cells.join(" | ")} |`);
}
