// What the end-to-end tests share: the built program copied away from the source tree (so the
// page can only come from inside the binary), a private home for every run, kelm --serve started
// and stopped, and Chromium launched with the flags this machine needs.

import { execFileSync, spawn, spawnSync } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { inflateSync } from "node:zlib";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
export const screens = path.resolve(process.env.KELM_E2E_SCREENS ?? path.join(repo, "build/e2e-screens"));
mkdirSync(screens, { recursive: true });

// The two window sizes the page is drawn for, and a picture of the page at one of them.
export const sizes = [
  { width: 1280, height: 860 },
  { width: 800, height: 620 },
];
export const shot = (page, name, size) => page.screenshot({ path: path.join(screens, `${name}-${size.width}x${size.height}.png`) });

// The program under test: KELM_BIN, else the default build's.
const built = path.resolve(process.env.KELM_BIN ?? path.join(repo, "build/debug/src/app/kelm"));

// One of the test programs the build makes beside the program (stand-ins, fixtures, fakes).
export function testProgram(name) {
  const program = path.resolve(path.dirname(built), "../../tests", name);
  if (!existsSync(program)) throw new Error(`the test program ${program} is not built`);
  return program;
}

// A loopback port nobody listens on at the moment of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A folder of its own with HOME, the XDG folders and a private runtime folder inside.
export function makeHome() {
  const root = mkdtempSync(path.join(tmpdir(), "kelm-e2e-"));
  for (const sub of ["home/.local/share", "home/.local/state", "home/.config", "home/.cache", "run", "bin"]) {
    mkdirSync(path.join(root, sub), { recursive: true });
  }
  chmodSync(path.join(root, "run"), 0o700);
  return root;
}

// A hard link where it can be (the sanitizer build's programs are half a gigabyte each), else a copy.
function place(from, to) {
  rmSync(to, { force: true });
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
    chmodSync(to, 0o755);
  }
}

// The program placed in the folder: nothing of ui/ is reachable from there. With `withWindow`
// the window's program goes beside it (when the build has one), where kelm looks for it when a
// window opens. `program` places another build's program instead (a benchmark's comparison).
export function copyProgram(root, { withWindow = false, program = built } = {}) {
  if (!existsSync(program)) throw new Error(`the program ${program} is not built`);
  const copy = path.join(root, "bin", "kelm");
  place(program, copy);
  const window = path.join(path.dirname(built), "kelm-window");
  if (withWindow && existsSync(window)) place(window, path.join(root, "bin", "kelm-window"));
  return copy;
}

export function environment(root, extra = {}) {
  const env = {};
  for (const key of ["PATH", "LANG", "LC_ALL", "TZ", "TMPDIR"]) if (process.env[key]) env[key] = process.env[key];
  Object.assign(env, {
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "home/.local/share"),
    XDG_STATE_HOME: path.join(root, "home/.local/state"),
    XDG_CONFIG_HOME: path.join(root, "home/.config"),
    XDG_CACHE_HOME: path.join(root, "home/.cache"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
    NO_AT_BRIDGE: "1",
    // No local model server: a real one on this machine would change what the pages say.
    OLLAMA_HOST: "http://127.0.0.1:9",
  });
  return { ...env, ...extra };
}

// Every outside service pointed at a loopback port nobody listens on.
export function deadEndpoints(root) {
  const file = path.join(root, "endpoints.json");
  const dead = "http://127.0.0.1:9";
  const keys = ["account_identity", "account_api", "account_web", "staging_account_identity", "staging_account_api",
    "staging_account_web", "update", "telemetry", "microsoft_login", "microsoft_graph", "openai", "anthropic",
    "brave", "geocoding", "forecast"];
  writeFileSync(file, JSON.stringify(Object.fromEntries(keys.map((k) => [k, dead]))));
  return file;
}

// The first line `what` prints, or its failure when it ends before one.
export function firstLine(child, what = "kelm") {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) resolve(out.slice(0, end));
    });
    child.stderr.on("data", (chunk) => (err += chunk));
    child.on("exit", (code, signal) => reject(new Error(`${what} ended (${code ?? signal}) before its first line: ${err}`)));
  });
}

// Every process below `pid` now, each with the start time that tells it from a later process that
// gets the same number. Children are listed per thread, so every thread's list is read.
export function processTree(pid) {
  const found = [];
  const walk = (parent) => {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${parent}/task`);
    } catch {
      return;
    }
    for (const task of tasks) {
      let children = [];
      try {
        children = readFileSync(`/proc/${parent}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);
      } catch {}
      for (const child of children) {
        const started = startTime(child);
        if (started === null) continue;
        found.push({ pid: child, started });
        walk(child);
      }
    }
  };
  walk(pid);
  return found;
}

function startTime(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (fields[0] === "Z") return null;
    return fields[19];
  } catch {
    return null;
  }
}

// Resolves once every process of `tree` (from processTree) has ended; rejects after `limit` ms
// naming those still running. A program's helpers (a web view's processes, agents) may outlive it
// by a moment and still write into its home, which must not be removed before they are gone.
export async function treeEnded(tree, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const running = tree.filter(({ pid, started }) => startTime(pid) === started);
    if (running.length === 0) return;
    if (Date.now() > end) {
      const names = running.map(({ pid }) => {
        try {
          return `${pid} ${readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]}`;
        } catch {
          return `${pid}`;
        }
      });
      throw new Error(`still running ${limit} ms after the program ended: ${names.join(", ")}`);
    }
    await new Promise((done) => setTimeout(done, 50));
  }
}

export function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode ?? child.signalCode);
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
}

// kelm --serve in its own home (another build's with `program`); resolves once it printed the
// address to open. stop() ends it and removes the home, or with { keepHome: true } leaves the home
// for another start.
export async function startServe({ root = makeHome(), localOnly = true, extraEnv = {}, program: build } = {}) {
  const program = copyProgram(root, { program: build });
  const env = environment(root, localOnly ? { KELM_LOCAL_ONLY: "1", ...extraEnv } : extraEnv);
  const child = spawn(program, ["--serve"], { cwd: path.join(root, "bin"), env, stdio: ["ignore", "pipe", "pipe"] });
  const address = await firstLine(child);
  const url = new URL(address);
  return {
    root,
    program,
    env,
    child,
    address,
    origin: url.origin,
    token: new URLSearchParams(url.hash.slice(1)).get("token"),
    async stop({ keepHome = false } = {}) {
      const tree = processTree(child.pid);
      child.kill("SIGTERM");
      const status = await exited(child);
      await treeEnded(tree);
      if (!keepHome) rmSync(root, { recursive: true, force: true });
      return status;
    },
  };
}

// Chromium as this machine runs it: headless, no sandbox (root), no GPU, no outside traffic.
// A new page of `browser` at the first window size, opened on `address` and shown to its frame.
export async function openPage(browser, address, { prepare } = {}) {
  const page = await browser.context.newPage();
  // What has to be in place before the page's own scripts run (a stand-in for its bridge).
  if (prepare) await prepare(page);
  await page.setViewportSize(sizes[0]);
  await page.goto(address);
  await page.waitForSelector(".app-frame");
  return page;
}

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "kelm-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1140, height: 860 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a second bridge connection from inside the page (same origin, same token) and returns a
// handle that sends calls and waits for messages. Lives in the page: the back end sees a real
// browser's WebSocket with the page's Origin.
export async function openBridge(page, token) {
  await page.evaluate(async (t) => {
    const socket = new WebSocket(`ws://${location.host}/ipc?token=${encodeURIComponent(t)}`);
    window.__e2e = { socket, messages: [] };
    socket.onmessage = (event) => window.__e2e.messages.push(JSON.parse(event.data));
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error("the bridge refused the connection"));
    });
  }, token);
  return {
    send: (message) => page.evaluate((m) => window.__e2e.socket.send(JSON.stringify(m)), message),
    // Waits until a message holds every member of `match`, then answers every message so far.
    async until(match, timeout = 15000) {
      await page.waitForFunction(
        (want) => window.__e2e.messages.some((m) => Object.entries(want).every(([k, v]) => JSON.stringify(m[k]) === JSON.stringify(v))),
        match, { timeout });
      return page.evaluate(() => window.__e2e.messages);
    },
    // One command as the page calls it: its value, or an error naming the command and its answer.
    async call(cmd, args = {}, timeout = 90000) {
      const id = `e2e-${nextCallId++}`;
      await this.send({ t: "invoke", id, cmd, args });
      const all = await this.until({ t: "result", id }, timeout);
      const reply = all.find((m) => m.t === "result" && m.id === id);
      if (!reply.ok) throw new Error(`${cmd}: ${JSON.stringify(reply.error)}`);
      return reply.value;
    },
  };
}
let nextCallId = 1;

// Every element under `root` that draws text or is a control, with what is wrong with how it is
// seen: outside the window, cut off by an ancestor that clips, covered by something else at its
// centre, or its text cut short.
export async function seenProblems(page, root) {
  return page.evaluate((rootSelector) => {
    const problems = [];
    const roots = [...document.querySelectorAll(rootSelector)];
    if (roots.length === 0) return [`nothing matches ${rootSelector}`];
    const clips = (s) => s.overflowX !== "visible" || s.overflowY !== "visible";
    for (const top of roots) {
      for (const el of [top, ...top.querySelectorAll("*")]) {
        const style = getComputedStyle(el);
        if (style.visibility === "hidden" || style.display === "none") continue;
        const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
        const control = el.matches("button, input, [role=button], .health");
        if (!ownText && !control) continue;
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        const name = `${el.tagName.toLowerCase()}.${el.className} “${el.textContent.trim().slice(0, 40)}”`;
        // Scrolled out of a list or menu that scrolls, wholly or in part, is not lost: it can be
        // scrolled to. Such an element is judged when it is scrolled into view.
        let scrolledOut = false;
        for (let a = el.parentElement; a && !scrolledOut; a = a.parentElement) {
          const s = getComputedStyle(a);
          if (!/auto|scroll/.test(s.overflowY) || a.scrollHeight <= a.clientHeight) continue;
          const view = a.getBoundingClientRect();
          scrolledOut = box.top < view.top - 0.5 || box.bottom > view.bottom + 0.5;
        }
        if (scrolledOut) continue;
        if (box.left < -0.5 || box.top < -0.5 || box.right > innerWidth + 0.5 || box.bottom > innerHeight + 0.5) {
          problems.push(`${name} is outside the window`);
          continue;
        }
        for (let a = el.parentElement; a; a = a.parentElement) {
          if (!clips(getComputedStyle(a))) continue;
          const clip = a.getBoundingClientRect();
          // Scrolled out of a scrolling list is not cut off: it can be scrolled to.
          const scrolls = /auto|scroll/.test(getComputedStyle(a).overflowY) && a.scrollHeight > a.clientHeight;
          const horizontal = box.left < clip.left - 0.5 || box.right > clip.right + 0.5;
          const vertical = box.top < clip.top - 0.5 || box.bottom > clip.bottom + 0.5;
          if (horizontal || (vertical && !scrolls)) problems.push(`${name} is cut off by ${a.tagName.toLowerCase()}.${a.className}`);
        }
        if (ownText && el.scrollWidth > el.clientWidth + 1 && clips(style)) problems.push(`${name} has its text cut short`);
        const x = Math.min(innerWidth - 1, box.left + box.width / 2);
        const y = Math.min(innerHeight - 1, box.top + box.height / 2);
        const hit = document.elementFromPoint(x, y);
        if (hit && hit !== el && !el.contains(hit) && !hit.contains(el)) {
          problems.push(`${name} is covered by ${hit.tagName.toLowerCase()}.${hit.className}`);
        }
      }
    }
    return problems;
  }, root);
}


// The rows the Mail view lists: drawn or standing in as an empty box of their height.
export function listedRows(page) {
  return page.evaluate(() => [...document.querySelectorAll(".mail-block")].reduce((n, b) => n + Number(b.dataset.rows), 0));
}

// Scrolls the content column from the top to the end, half a window at a time, and gathers what
// the Mail view drew on the way: every row id once, the day headings in order, the most rows drawn
// at one time, and the ids drawn twice at one time.
export function scrollThroughRows(page) {
  return page.evaluate(async () => {
    const scroller = document.querySelector(".content");
    const settle = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 30))));
    const ids = new Set();
    const headings = [];
    let most = 0;
    const twice = new Set();
    for (let top = 0; ; top += scroller.clientHeight / 2) {
      scroller.scrollTop = top;
      await settle();
      const rows = [...document.querySelectorAll(".mail-row")].map((r) => r.dataset.id);
      most = Math.max(most, rows.length);
      const here = new Set();
      for (const id of rows) {
        if (here.has(id)) twice.add(id);
        here.add(id);
        ids.add(id);
      }
      for (const h of document.querySelectorAll(".day-heading")) {
        const first = h.closest(".day-group").querySelector(".mail-row").dataset.id;
        if (!headings.some((seen) => seen.first === first)) headings.push({ first, text: h.textContent });
      }
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) break;
    }
    scroller.scrollTop = 0;
    await settle();
    return { ids: [...ids], headings: headings.map((h) => h.text), most, twice: [...twice] };
  });
}

// A home whose store holds `count` generated messages: the program makes its store file, then
// kelm_mail_store (beside the mail fixture in the build) fills it through the index's own writes.
export function homeWithMail(count) {
  const root = makeHome();
  const program = copyProgram(root);
  const env = environment(root, { KELM_LOCAL_ONLY: "1" });
  const made = spawnSync(program, ["--call", "index_stats"], { env, encoding: "utf8" });
  if (made.status !== 0) throw new Error(`kelm --call index_stats failed: ${made.stderr}`);
  const store = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
  const filler = testProgram("kelm_mail_store");
  const filled = spawnSync(filler, [store, String(count)], { encoding: "utf8" });
  if (filled.status !== 0) throw new Error(`kelm_mail_store failed: ${filled.stderr}`);
  return root;
}

// A home whose store the program made (recording the founder's address through its own command)
// and `sql` then filled, the way the passes fill it.
export function homeWithStore(owner, sql) {
  const root = makeHome();
  const program = copyProgram(root);
  const env = environment(root, { KELM_LOCAL_ONLY: "1" });
  const made = spawnSync(program, ["--call", "owner_alias_add", JSON.stringify({ address: owner })], { env, encoding: "utf8" });
  if (made.status !== 0) throw new Error(`kelm --call owner_alias_add failed: ${made.stdout}${made.stderr}`);
  const store = path.join(root, "home/.local/share/app.kelm.desktop/index.sqlite3");
  const filled = spawnSync("sqlite3", [store], { input: sql, encoding: "utf8" });
  if (filled.status !== 0) throw new Error(`sqlite3 failed: ${filled.stderr}`);
  return root;
}

// The account service stand-in (kelm_account_service, beside the other test programs in the
// build) serving `records` ({account, tasks, emails, pageSize, writePauseMs}), with a private Secret
// Service holding a session it knows. `env` points a kelm at it: the stand-in's bus, and an
// endpoints file sending the account service there and every other service to a dead port.
// `order` sends one of the program's orders (script a route's replies, read its requests).
export async function startAccountService(root, records) {
  const program = testProgram("kelm_account_service");
  const recordsFile = path.join(root, "account-records.json");
  writeFileSync(recordsFile, JSON.stringify(records));
  const home = path.join(root, "standin-home");
  mkdirSync(home, { recursive: true });
  const child = spawn(program, [recordsFile], {
    env: { PATH: process.env.PATH, HOME: home, TMPDIR: process.env.TMPDIR ?? tmpdir() },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const lines = [];
  const waiting = [];
  let buffered = "";
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
      const line = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      if (waiting.length > 0) waiting.shift().resolve(line);
      else lines.push(line);
    }
  });
  let ended = null;
  child.on("exit", (code, signal) => {
    ended = new Error(`kelm_account_service ended (${code ?? signal}): ${stderr}`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  const next = () =>
    lines.length > 0
      ? Promise.resolve(lines.shift())
      : ended
        ? Promise.reject(ended)
        : new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  const first = await next();
  const endpoints = path.join(root, "endpoints.json");
  const dead = JSON.parse(readFileSync(deadEndpoints(root), "utf8"));
  writeFileSync(endpoints, JSON.stringify({ ...dead, ...first.endpoints }));
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: first.bus, KELM_TEST_ENDPOINTS: endpoints },
    order(order) {
      child.stdin.write(`${JSON.stringify(order)}\n`);
      return next();
    },
    async stop() {
      child.stdin.end();
      return exited(child);
    },
  };
}

// The founder as the account service stand-in knows them, signed in with the permissions a
// sign-in asks for today.
export const founder = { account: "user-1", email: "founder@example.com", org: "org-1" };
export const signedInFounder = {
  user: { id: founder.account, email: founder.email, name: "Ada Founder", emails: [founder.email] },
  org: { id: founder.org, name: "Example Ltd" },
  scopes: ["openid", "kelm.me.read", "kelm.email.read", "kelm.tasks.read", "kelm.tasks.write", "kelm.agents.read"],
  client_id: "kelm-desktop",
};

// The fake `ollama` program (kelm_fake_ollama) serving the local model stand-in on a port of its
// own, with the given models and scripted chat answers ([{marker, content}]: a chat whose request
// holds a marker gets that content, the first that matches; an entry can also stream pieces, call
// tools and pause, see tests/standins/fake_ollama_main.cpp). Resolves once it answers, with its
// address, the chat requests it answered so far (each request body's text) and `stop()`.
export async function startLocalModel(root, { models = ["llama3.1:8b"], chat = [] } = {}) {
  const dir = path.join(root, "ollama");
  mkdirSync(dir);
  copyFileSync(testProgram("kelm_fake_ollama"), path.join(dir, "ollama"));
  chmodSync(path.join(dir, "ollama"), 0o755);
  writeFileSync(path.join(dir, ".ollama.json"), JSON.stringify({ start_after_ms: 0, models, lifetime_ms: 900000, chat }));
  const port = await freePort();
  const child = spawn(path.join(dir, "ollama"), ["serve"], {
    env: { PATH: process.env.PATH, OLLAMA_HOST: `127.0.0.1:${port}` },
    stdio: "ignore",
  });
  const url = `http://127.0.0.1:${port}`;
  for (let tries = 0; ; ++tries) {
    try {
      if ((await fetch(`${url}/api/version`)).ok) break;
    } catch {
      if (tries > 200 || child.exitCode !== null) throw new Error("the local model stand-in did not start");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const requests = path.join(dir, ".ollama.requests.jsonl");
  return {
    url,
    chats: () =>
      (existsSync(requests) ? readFileSync(requests, "utf8") : "")
        .split("\n")
        .filter((line) => line !== "")
        .map((line) => JSON.parse(line))
        .filter((r) => r.path === "/api/chat")
        .map((r) => r.body),
    async stop() {
      child.kill("SIGTERM");
      return exited(child);
    },
  };
}

// A private session bus in `root` with the desktop notification stand-in
// (kelm_notification_service) on it, for a kelm started with `address` as its session bus.
// `recorded()` answers gdbus's text of the notifications sent so far, one tuple
// `(uint32 id, app, title, body, desktop entry, actions)` each; `click(id)` reports the founder's
// click on one, as the desktop does.
export async function startNotifications(root) {
  const run = path.join(root, "bus");
  mkdirSync(run, { mode: 0o700 });
  const config = path.join(root, "bus.conf");
  writeFileSync(
    config,
    `<busconfig><type>session</type><listen>unix:dir=${run}</listen><auth>EXTERNAL</auth>
     <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`,
  );
  const bus = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "pipe"] });
  const address = await firstLine(bus, "dbus-daemon");
  const service = spawn(testProgram("kelm_notification_service"), [], {
    env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const ready = await firstLine(service, "kelm_notification_service");
  if (ready !== "ready") throw new Error(`kelm_notification_service said ${ready}`);
  const control = (method, ...args) =>
    execFileSync("gdbus", ["call", "--address", address, "--dest", "org.freedesktop.Notifications",
      "--object-path", "/app/kelm/test/Notifications", "--method", `app.kelm.test.Notifications.${method}`, ...args],
    { encoding: "utf8" });
  return {
    address,
    recorded: () => control("Recorded"),
    click: (id) => control("Click", String(id), "default", "true"),
    async stop() {
      service.kill("SIGTERM");
      bus.kill("SIGTERM");
      await exited(service);
      await exited(bus);
    },
  };
}

// The colour drawn at one point of the page, as {r, g, b} from 0 to 255: a one-pixel screenshot,
// whose single row every PNG filter leaves as it is.
export async function pixelAt(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.floor(x), y: Math.floor(y), width: 1, height: 1 } });
  let at = 8;
  let channels = 3;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") channels = body[9] === 6 ? 4 : 3;
    if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const row = inflateSync(Buffer.concat(data));
  if (row.length < 1 + channels) throw new Error("the screenshot holds no pixel");
  return { r: row[1], g: row[2], b: row[3] };
}

// The elements under `root` that draw text or are controls and whose boxes meet `floating`'s box.
export function underneath(page, floating, root) {
  return page.evaluate(
    ([f, r]) => {
      const over = document.querySelector(f)?.getBoundingClientRect();
      if (!over) return [`nothing matches ${f}`];
      const met = [];
      for (const el of document.querySelectorAll(`${r} *`)) {
        const ownText = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
        if (!ownText && !el.matches("button, input, a")) continue;
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        const meets = box.left < over.right && box.right > over.left && box.top < over.bottom && box.bottom > over.top;
        if (meets) met.push(`${el.tagName.toLowerCase()}.${el.className} “${el.textContent.trim().slice(0, 40)}”`);
      }
      return met;
    },
    [floating, root],
  );
}

// One message as RFC 5322 text, from a few fields.
export function mailMessage({ from, to = "Founder <founder@acme.example>", subject, at, id, extra = "", type = "text/plain", body }) {
  const headers = [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    `Date: ${new Date(at).toUTCString()}`,
    `Message-ID: <${id}@mail.example>`,
    "MIME-Version: 1.0",
    `Content-Type: ${type}; charset=utf-8`,
  ];
  if (extra) headers.push(extra);
  return `${headers.join("\r\n")}\r\n\r\n${body}\r\n`;
}

// The private Dovecot of kelm_mail_fixture, seeded with `messages` ([{user, folder, content,
// flags, receivedMs}]; the users alice and bob). Resolves with its ready line, `deliver(message)`
// (one more message, delivered now) and `stop()`.
export function startMailFixture(root, messages) {
  const file = path.join(root, "messages.json");
  writeFileSync(file, JSON.stringify(messages));
  const child = spawn(testProgram("kelm_mail_fixture"), [file], { stdio: ["pipe", "pipe", "pipe"] });
  const answers = [];
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    let ready = null;
    child.stdout.on("data", (chunk) => {
      out += chunk;
      for (let end = out.indexOf("\n"); end >= 0; end = out.indexOf("\n")) {
        const line = JSON.parse(out.slice(0, end));
        out = out.slice(end + 1);
        if (ready) {
          answers.shift()?.(line);
          continue;
        }
        ready = line;
        resolve({
          ...line,
          deliver: (message) =>
            new Promise((done, failed) => {
              answers.push((answer) => (answer.seeded ? done() : failed(new Error(answer.error))));
              child.stdin.write(`${JSON.stringify(message)}\n`);
            }),
          stop: () => child.stdin.end(),
        });
      }
    });
    child.stderr.on("data", (chunk) => (err += chunk));
    child.on("exit", (code) => reject(new Error(`the mail fixture ended (${code}): ${err}`)));
  });
}

// Waits until `check` answers something truthy and answers it; fails naming `what` past `limit` ms.
export async function until(check, what, limit = 120000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// A rail entry, whatever count stands beside its label.
export const railEntry = (page, name) =>
  page.getByRole("navigation", { name: "Kelm" }).getByRole("button", { name: new RegExp(`^${name}( \\d[\\d,]*)?$`) });

// The founder connects a mailbox in the Integrations sheet, as a new user would, to the server on
// `port` (the mail fixture's own by default). Answers the instant the button was pressed, once the
// mailbox is listed and the sheet closed.
export async function connectFromThePage(page, mail, user, address, port = mail.imapsPort) {
  await page.locator(".rail-foot button", { hasText: "Integrations" }).click();
  const sheet = page.getByRole("dialog", { name: "Integrations" });
  await sheet.getByRole("button", { name: "Mail", exact: true }).click();
  const form = sheet.getByRole("form", { name: "Other mail (IMAP)" });
  await form.getByLabel("Email address", { exact: true }).fill(address);
  await form.getByLabel("Password", { exact: true }).fill(mail.users[user]);
  await form.getByLabel("IMAP server", { exact: true }).fill("localhost");
  await form.getByLabel("Port", { exact: true }).fill(String(port));
  await form.getByLabel("Sign-in name", { exact: true }).fill(user);
  const pressed = Date.now();
  await form.getByRole("button", { name: "Connect mailbox" }).click();
  await sheet.getByRole("list", { name: "Connected mailboxes" }).getByText(address).waitFor({ timeout: 60000 });
  await sheet.getByRole("button", { name: "Close" }).click();
  await sheet.waitFor({ state: "detached" });
  return pressed;
}

// Put into a page before its own scripts run (openPage's `prepare`, with addInitScript): records
// every long task of the page from the start, its frames' included.
export function watchLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
}

// The longest task watchLongTasks saw begin after `since` (page time), once the page has drawn two
// frames in a row: a task still running holds those frames back.
export async function longestTaskSince(page, since) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return page.evaluate((from) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= from).map((t) => t.duration)), since);
}
