// What a founder makes in the first minutes, in Chromium against kelm --serve in a fresh home: a
// private Dovecot connected from the page while its first read cannot finish (the server's
// answers to every session after the connect's own are held back on a loopback relay), and a
// local model stand-in that answers chat at once. An agent and two conversations made then stay
// listed after a reload, after the first read ends, and after a second mailbox is read, at both
// window sizes.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { deadEndpoints, launchBrowser, mailMessage, makeHome, openBridge, shot, sizes, startLocalModel, startMailFixture, startServe, until, railEntry, connectFromThePage } from "./lib.mjs";

const kNow = Date.now();
const kMinute = 60_000;
const kFirst = "Who owes us money this month?";
const kSecond = "Draft a chase for the Northwind invoice";

function corpus() {
  const list = [];
  const add = (user, minutes, subject, body) => {
    const at = kNow - minutes * kMinute;
    list.push({ user, folder: "INBOX", receivedMs: at, flags: [], content: mailMessage({ from: "Ann Lee <ann@client.example>", subject, at, id: `${user}-${minutes}`, body }) });
  };
  add("alice", 10, "Invoice 4411", "The March invoice is still open.");
  add("alice", 30, "Contract", "Could you send me the signed contract by Friday?");
  add("bob", 5, "Order 1042", "It left the warehouse this morning.");
  return list;
}

// A loopback relay in front of the IMAP server: the first session passes at once (the connect's
// own check); the server's side of every later one is held until `release()`, so that the read
// those sessions carry cannot end meanwhile.
function startRelay(port) {
  let sessions = 0;
  let released = false;
  const held = [];
  const server = createServer((client) => {
    sessions += 1;
    const upstream = connect(port, "127.0.0.1");
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on("error", end);
    upstream.on("error", end);
    client.on("close", end);
    upstream.on("close", end);
    client.pipe(upstream);
    if (sessions === 1 || released) upstream.pipe(client);
    else held.push({ client, upstream });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({
        port: server.address().port,
        release() {
          released = true;
          for (const { client, upstream } of held.splice(0)) if (!client.destroyed) upstream.pipe(client);
        },
        stop: () => new Promise((done) => server.close(done)),
      }),
    );
  });
}



describe("what the founder makes while the first mailbox is read", () => {
  let mail;
  let relay;
  let ollama;
  let server;
  let browser;
  let page;
  let bridge;

  const call = (cmd, args = {}) => bridge.call(cmd, args);
  const reload = async () => {
    await page.reload();
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  };
  const firstReadEnded = async (address) => (await call("mail_accounts")).some((m) => m.address === address && m.lastSyncAt !== null);

  before(async () => {
    const root = makeHome();
    mail = await startMailFixture(root, corpus());
    relay = await startRelay(mail.imapsPort);
    ollama = await startLocalModel(root, {
      chat: [
        { marker: kFirst, last: true, pieces: ["Northwind owes ", "4,200 since March."] },
        { marker: kSecond, last: true, pieces: ["Here is a short chase for Northwind."] },
      ],
    });
    const endpoints = deadEndpoints(root);
    writeFileSync(endpoints, JSON.stringify({ ...JSON.parse(readFileSync(endpoints, "utf8")), imap_ca: mail.certificate }));
    server = await startServe({ root, extraEnv: { KELM_TEST_ENDPOINTS: endpoints, DBUS_SESSION_BUS_ADDRESS: mail.bus, OLLAMA_HOST: ollama.url } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(sizes[0]);
    await page.goto(server.address);
    await page.locator(".rail-foot").waitFor();
    bridge = await openBridge(page, server.token);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await relay?.stop();
    mail?.stop();
    await ollama?.stop();
  });

  // The founder connects a mailbox in the Integrations sheet, through the relay.
  const connectThroughRelay = (user, address) => connectFromThePage(page, mail, user, address, relay.port);

  // Each of them, in its own view, drawn inside the window at both sizes; in the narrow window
  // Chat keeps its conversations behind a button of their own.
  const shownInView = async (rail, texts, name, narrowOpen = null) => {
    await railEntry(page, rail).click();
    for (const size of sizes) {
      await page.setViewportSize(size);
      for (const text of texts) {
        const item = page.locator("main, .content").getByText(text, { exact: true }).first();
        await item.waitFor({ state: "attached", timeout: 30000 });
        if (!(await item.isVisible()) && narrowOpen) await narrowOpen();
        await item.waitFor({ state: "visible", timeout: 10000 });
        assert.deepEqual(
          await item.evaluate((el) => {
            const box = el.getBoundingClientRect();
            return box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight ? [] : [`outside: ${JSON.stringify(box)}`];
          }),
          [],
          `${text} at ${size.width}x${size.height}`,
        );
      }
      await shot(page, `firstminutes-${name}`, size);
    }
    await page.setViewportSize(sizes[0]);
  };
  const openConversations = () => page.getByRole("button", { name: "Conversations", exact: true }).click();
  const allShown = async (stage) => {
    await shownInView("Agents", ["Invoice chaser"], `${stage}-agents`);
    await shownInView("Chat", [kFirst, kSecond], `${stage}-chat`, openConversations);
  };

  test("an agent and two conversations made before the first read ends stay listed after a reload", async () => {
    await connectThroughRelay("alice", "founder@acme.example");
    // The founder looks again, as a new user does, while the first read is still under way.
    await reload();
    assert.equal(await firstReadEnded("founder@acme.example"), false, "the first read is still under way");

    await railEntry(page, "Agents").click();
    await page.getByRole("button", { name: "New agent" }).click();
    const dialog = page.getByRole("dialog", { name: "New agent" });
    await page.waitForFunction(() => document.activeElement?.matches('[role="dialog"] input'));
    await page.keyboard.type("Invoice chaser");
    await dialog.getByLabel("Job").fill("Chases unpaid invoices");
    await dialog.getByRole("button", { name: "Create" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Chat with Invoice chaser" }).waitFor();

    await railEntry(page, "Chat").click();
    const chat = page.locator(".chat-view");
    const composer = chat.getByRole("textbox", { name: "Message to Kelm" });
    const say = async (text, reply) => {
      await composer.fill(text);
      await composer.press("Enter");
      await chat.locator(".chat-turn-assistant").last().getByText(reply).waitFor({ timeout: 60000 });
      await chat.getByRole("button", { name: "Send" }).waitFor({ timeout: 30000 });
    };
    await say(kFirst, "4,200 since March.");
    const side = chat.locator(".chat-threads");
    if (!(await side.isVisible())) await openConversations();
    await side.getByText(kFirst, { exact: true }).waitFor({ timeout: 30000 });
    await side.getByRole("button", { name: "New" }).click();
    await say(kSecond, "Here is a short chase for Northwind.");
    if (!(await side.isVisible())) await openConversations();
    await side.getByText(kSecond, { exact: true }).waitFor({ timeout: 30000 });
    assert.equal(await firstReadEnded("founder@acme.example"), false, "all of it was made while the first read was under way");

    await reload();
    await allShown("reload");
  });

  test("they stay listed once the first read ends and once a second mailbox is read", async () => {
    relay.release();
    // A read held past its step's deadline ended in failure; the founder's "Run now" reads again.
    await call("pass_now", { key: "mail" });
    await until(() => firstReadEnded("founder@acme.example"), "the first read of founder@acme.example");
    await reload();
    await allShown("first-read");

    await connectThroughRelay("bob", "sales@acme.example");
    await call("pass_now", { key: "mail" });
    await until(() => firstReadEnded("sales@acme.example"), "the first read of sales@acme.example");
    await reload();
    await allShown("second-mailbox");
    const identity = await call("index_identity");
    const names = (await call("agents_list", { account: identity.account })).map((a) => a.name).sort();
    assert.deepEqual(names, ["Invoice chaser", "Kelm"]);
  });
});
