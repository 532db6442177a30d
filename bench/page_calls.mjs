// What the page benchmarks share: their command-line numbers, a recorder of every bridge call the
// page makes (installed before the page's own scripts, so the times are the page's own clock from
// sending a call to its answer arriving), the page it records in, the figures' median and form, a
// bridge connection of a benchmark's own (a client without a page), and a process's memory.

import { readFileSync } from "node:fs";

import { launchBrowser } from "../tests/e2e/lib.mjs";

export function recordCalls() {
  const calls = new Map();
  window.__allCalls = [];
  window.__sentCalls = 0;
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (text) {
    try {
      const m = JSON.parse(text);
      if (m.t === "invoke") {
        calls.set(m.id, { cmd: m.cmd, sent: performance.now() });
        window.__sentCalls += 1;
      }
    } catch {}
    if (!this.__watched) {
      this.__watched = true;
      this.addEventListener("message", (event) => {
        try {
          const m = JSON.parse(event.data);
          const call = m.t === "result" ? calls.get(m.id) : undefined;
          if (call) window.__allCalls.push({ ...call, answered: performance.now() });
        } catch {}
      });
    }
    return send.call(this, text);
  };
}

// Resolves once every call the page sent has been answered (or after 20 s).
export const allAnswered = (page) =>
  page.waitForFunction(() => window.__sentCalls === window.__allCalls.length, null, { polling: 100, timeout: 20000 }).catch(() => {});

// The number given on the command line as `--name N`, else the fallback.
export function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
}

// Every text given on the command line as `--name TEXT`, in order.
export function texts(name) {
  const found = [];
  process.argv.forEach((word, at) => {
    if (word === `--${name}` && at + 1 < process.argv.length) found.push(process.argv[at + 1]);
  });
  return found;
}

export const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
export const ms = (v) => `${v.toFixed(1)} ms`;

// Runs `run(page, browser)` in a browser of its own, on one page at the larger window size that
// records its calls, once the shell is drawn at `address`; the browser is closed afterwards.
export async function withRecordedPage(address, run) {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
    await page.addInitScript(recordCalls);
    await page.goto(address);
    await page.locator(".rail-foot").waitFor();
    return await run(page, browser);
  } finally {
    await browser.close();
  }
}

// Resident and peak resident memory of a process, and the anonymous and file-backed parts of the
// resident, in MiB.
export function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? 0);
  return { rss: kib("VmRSS") / 1024, hwm: kib("VmHWM") / 1024, anon: kib("RssAnon") / 1024, file: kib("RssFile") / 1024 };
}

// One connection to serve mode's page bridge ({port, token}) that answers each call's promise by
// its id with the result message and the length of its text (`bytes`).
export async function connectBridge({ port, token }) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/ipc?token=${encodeURIComponent(token)}`);
  const waiting = new Map();
  let next = 1;
  socket.onmessage = (event) => {
    const text = typeof event.data === "string" ? event.data : Buffer.from(event.data).toString();
    const m = JSON.parse(text);
    if (m.t !== "result") return;
    const done = waiting.get(m.id);
    waiting.delete(m.id);
    done?.({ ...m, bytes: text.length });
  };
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error("the bridge refused the connection"));
  });
  return {
    call(cmd, args) {
      const id = `bench-${next++}`;
      socket.send(JSON.stringify({ t: "invoke", id, cmd, args }));
      return new Promise((resolve) => waiting.set(id, resolve));
    },
    close: () => socket.close(),
  };
}

// A bridge connection to a serve mode started by the tests' startServe.
export function connect(kelm) {
  return connectBridge({ port: new URL(kelm.address).port, token: kelm.token });
}
