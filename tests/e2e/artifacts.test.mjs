// The Artifacts view as the founder meets it in Chromium against kelm --serve in local-only mode,
// with the local model stand-in answering: a board drawn on, asked about, its reply placed as
// sticky notes beside the drawing and kept through a reload; a doc written and read as Markdown
// from the keyboard; the tree from the keyboard. Checked at the two window sizes the page is drawn
// for. Every request the page makes stays on the program's own address, and every file the page's
// build wrote is served by the program with its type.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, realpathSync } from "node:fs";
import path from "node:path";
import { launchBrowser, makeHome, openPage, repo, seenProblems, shot, sizes, startLocalModel, startServe } from "./lib.mjs";

const kQuestion = "What did we decide about the launch?";
const kReply = "- Beta ships in May\n- Pricing is still open\n- Nobody owns the venue yet";

// The board's drawing as the page keeps it, read from the page's own storage.
function storedBoard(page, boardId) {
  return page.evaluate(
    (key) =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open("kelm");
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains("canvas")) return resolve(null);
          const get = db.transaction("canvas").objectStore("canvas").get(key);
          get.onsuccess = () => resolve(get.result ?? null);
          get.onerror = () => reject(get.error);
        };
      }),
    `kelm-canvas-${boardId}`,
  );
}

// Asks `probe` again every 100 ms until it answers something, for at most `timeout` ms.
async function until(probe, timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const answer = await probe();
    if (answer) return answer;
    if (Date.now() > deadline) throw new Error("the condition did not come about");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Which of the first three note fills (yellow, light blue, light green) the whiteboard has drawn in
// view, each over at least a 60 by 60 patch: what is painted on its canvas is what is on screen.
function fillsInView(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector(".board .excalidraw canvas.static");
    const { data } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    const fills = [[0xff, 0xec, 0x99], [0xa5, 0xd8, 0xff], [0xb2, 0xf2, 0xbb]];
    const counts = fills.map(() => 0);
    for (let i = 0; i < data.length; i += 4) {
      fills.forEach(([r, g, b], k) => {
        if (Math.abs(data[i] - r) < 8 && Math.abs(data[i + 1] - g) < 8 && Math.abs(data[i + 2] - b) < 8) counts[k] += 1;
      });
    }
    const least = 60 * 60 * devicePixelRatio * devicePixelRatio;
    return counts.map((n) => n >= least);
  });
}

// The whiteboard's tools that are not wholly inside the board (and so inside the window): each
// named by its title and where it is drawn.
function toolsOutsideBoard(page) {
  return page.evaluate(() => {
    const board = document.querySelector(".board .board-canvas").getBoundingClientRect();
    // The whiteboard's own menus are hidden on purpose and draw nothing.
    const tools = [...document.querySelectorAll(".board .App-toolbar .ToolIcon, .board .App-toolbar button")]
      .filter((t) => t.getBoundingClientRect().width > 0);
    if (tools.length === 0) return ["no tools drawn"];
    return tools
      .map((t) => ({ name: t.getAttribute("title") ?? t.className, box: t.getBoundingClientRect() }))
      .filter(({ box }) => box.left < board.left - 0.5 || box.right > board.right + 0.5 || box.top < board.top - 0.5 || box.bottom > board.bottom + 0.5)
      .map(({ name, box }) => `${name} at ${Math.round(box.left)}–${Math.round(box.right)}`);
  });
}

const notesOf = (board) => (board?.elements ?? []).filter((e) => e.customData?.kelm === "note");
const labelOf = (board, note) => board.elements.find((e) => e.containerId === note.id)?.originalText;

describe("the Artifacts view in Chromium", () => {
  let model;
  let kelm;
  let browser;
  let page;
  let folder;
  const requests = [];
  const answeredFromOutside = [];
  const fonts = [];
  const sent = [];

  before(async () => {
    const root = makeHome();
    folder = path.join(root, "company");
    mkdirSync(folder);
    // The board's closing rules name things the founder's mail holds ("send", "file",
    // "schedule"), so the agent loop asks the model once more to check before it answers; the
    // stand-in has nothing to add then.
    model = await startLocalModel(root, {
      models: ["llama3.1:8b"],
      chat: [{ marker: "You answered without checking.", content: "" }, { marker: kQuestion, content: kReply }],
    });
    kelm = await startServe({ root, extraEnv: { OLLAMA_HOST: model.url } });
    browser = await launchBrowser();
    browser.context.on("request", (r) => requests.push({ url: r.url(), failure: null, request: r }));
    browser.context.on("requestfailed", (r) => {
      const seen = requests.find((q) => q.request === r);
      if (seen) seen.failure = r.failure()?.errorText ?? "failed";
    });
    browser.context.on("response", (r) => {
      if (!/^(data|blob):/.test(r.url()) && !r.url().startsWith(`${kelm.origin}/`)) answeredFromOutside.push(r.url());
      if (r.url().includes("/assets/excalidraw/fonts/")) fonts.push({ url: r.url(), status: r.status(), type: r.headers()["content-type"] });
    });
    // The folder attached before, as the page keeps it: attached again at start.
    await browser.context.addInitScript((p) => window.localStorage.setItem("kelm.workspace", JSON.stringify(p)), folder);
    // What the page sends the program, from its first connection on.
    browser.context.on("page", (p) => p.on("websocket", (ws) => ws.on("framesent", (f) => sent.push(String(f.payload)))));
    page = await openPage(browser, kelm.address);
  });

  after(async () => {
    await browser?.close();
    await model?.stop();
    assert.equal(await kelm?.stop(), 0);
  });

  const rail = () => page.locator('nav[aria-label="Kelm"]');
  const openArtifacts = async () => {
    await rail().locator("button.nav-item", { hasText: "Artifacts" }).click();
    await page.getByRole("tree", { name: "Boards and docs" }).waitFor();
  };
  // The whiteboard is drawn and has read the stored board (it covers itself while it loads).
  const boardReady = async () => {
    await page.locator(".board .excalidraw .App-toolbar").waitFor();
    await page.waitForFunction(() => !document.querySelector(".board .excalidraw .LoadingMessage"));
  };
  const question = () => page.getByRole("textbox", { name: "Question about this board" });
  const openBoardId = () => page.evaluate(() => JSON.parse(localStorage.getItem("kelm.openArtifact")));

  test("a board asked about gets its reply as notes beside the drawing, and keeps them through a reload", async () => {
    await openArtifacts();
    assert.match(await rail().locator("button.nav-item", { hasText: "Artifacts" }).textContent(), /^Artifacts2$/);
    const canvas = page.locator(".board .excalidraw canvas.interactive");
    await boardReady();
    assert.equal(await question().getAttribute("placeholder"), "Put something on the board first");
    assert.ok(await question().isDisabled());

    // Two texts written on the board.
    const box = await canvas.boundingBox();
    for (const [dx, dy, text] of [[0.45, 0.35, "Launch: beta in May"], [0.45, 0.6, "Pricing: open"]]) {
      await page.mouse.dblclick(box.x + box.width * dx, box.y + box.height * dy);
      const editor = page.locator("textarea.excalidraw-wysiwyg");
      await editor.waitFor({ state: "attached" });
      await page.keyboard.type(text);
      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
    }
    await page.waitForFunction(() => !document.querySelector('[aria-label="Question about this board"]').disabled);
    assert.equal(await question().getAttribute("placeholder"), "Ask Kelm about this board");

    // The model answers only once the local model server is known to run and a model is chosen.
    await page.waitForFunction(() => document.querySelector(".ask-line").textContent === "Replies land as notes, to the right.");
    await page.getByRole("combobox", { name: "Which agent" }).focus();
    await page.keyboard.press("Tab");
    assert.equal(await question().evaluate((e) => e === document.activeElement), true, "Tab goes from the agent to the question");
    await page.keyboard.type(kQuestion);
    await page.keyboard.press("Enter");
    assert.equal(await question().inputValue(), "");

    const boardId = await openBoardId();
    // The reply is placed as soon as it arrives; the board is kept a moment after each change.
    await page.locator(".ask-bar").getByRole("button", { name: "Ask", exact: true }).waitFor({ timeout: 30000 });
    const board = await until(async () => {
      const b = await storedBoard(page, boardId);
      return notesOf(b).length === 3 ? b : null;
    });
    const notes = notesOf(board);
    assert.deepEqual(notes.map((n) => labelOf(board, n)), ["Beta ships in May", "Pricing is still open", "Nobody owns the venue yet"]);
    const drawn = board.elements.filter((e) => e.type === "text" && !e.containerId);
    const right = Math.max(...drawn.map((e) => e.x + e.width));
    const top = Math.min(...drawn.map((e) => e.y));
    assert.deepEqual(
      notes.map((n) => [Math.round(n.x - right), Math.round(n.y - top)]),
      [[80, 0], [80, 240], [80, 480]],
      "a column 80 right of the drawing from its top, 240 apart",
    );
    assert.deepEqual(notes.map((n) => n.backgroundColor), ["#ffec99", "#a5d8ff", "#b2f2bb"]);

    // What went to the model: the board as text and the question, on the local model.
    const asked = model.chats().map((body) => JSON.parse(body)).find((b) => JSON.stringify(b).includes(kQuestion));
    const user = asked.messages.at(-1).content;
    assert.ok(user.startsWith("This is the founder's whiteboard, read top to bottom, left to right:\n\n- text: Launch: beta in May\n- text: Pricing: open\n\n"), user);
    assert.equal(asked.model, "llama3.1:8b");
    // What the page sent: the attached folder, and nothing that picks a route, a run or a surface.
    const call = sent.map((t) => JSON.parse(t)).find((m) => m.cmd === "chat");
    assert.deepEqual(Object.keys(call.args).sort(), ["claudeModel", "messages", "model", "onEvent", "workspace"]);
    assert.equal(call.args.workspace, realpathSync(folder));
    assert.equal(call.args.claudeModel, null);

    // The board is brought round to the reply.
    await until(async () => (await fillsInView(page)).every(Boolean));
    assert.deepEqual(await seenProblems(page, ".artifacts-side, .artifact-head, .ask-bar"), []);
    assert.deepEqual(await toolsOutsideBoard(page), [], `the tool row at ${sizes[0].width}×${sizes[0].height}`);
    await shot(page, "artifacts-board", sizes[0]);

    // In the small window the first reply is off to the side; asked again, the new reply is
    // placed to the right of everything and brought into view there too.
    await page.setViewportSize(sizes[1]);
    // The board repaints for the smaller window a frame or more after the resize.
    const hidden = await until(async () => {
      const fills = await fillsInView(page);
      return fills.every((shown) => !shown) ? fills : null;
    }).catch(() => fillsInView(page));
    assert.deepEqual(hidden, [false, false, false], "the first reply is out of view");
    await question().fill(kQuestion);
    await question().press("Enter");
    const again = await until(async () => {
      const b = await storedBoard(page, boardId);
      return notesOf(b).length === 6 ? b : null;
    });
    const [first, second] = [notesOf(again).slice(0, 3), notesOf(again).slice(3)];
    const firstRight = Math.max(...first.map((f) => f.x + f.width));
    assert.ok(second.every((n) => n.x === second[0].x && n.x >= firstRight + 80), "the second column is right of the first");
    await until(async () => (await fillsInView(page)).every(Boolean));
    assert.deepEqual(await seenProblems(page, ".artifacts-side, .artifact-head, .ask-bar"), []);
    assert.deepEqual(await toolsOutsideBoard(page), [], `the tool row at ${sizes[1].width}×${sizes[1].height}`);
    await shot(page, "artifacts-board", sizes[1]);
    await page.setViewportSize(sizes[0]);

    await page.reload();
    await page.waitForSelector(".app-frame");
    await openArtifacts();
    await boardReady();
    await page.waitForFunction(() => document.querySelector('[aria-label="Question about this board"]')?.placeholder === "Ask Kelm about this board");
    assert.equal(await openBoardId(), boardId);
    assert.equal(notesOf(await storedBoard(page, boardId)).length, 6, "the notes are still there");
    await shot(page, "artifacts-board-reloaded", sizes[0]);
  });

  test("a doc is made, named, written and read from the keyboard, and kept", async () => {
    await page.getByRole("button", { name: "Doc", exact: true }).focus();
    await page.keyboard.press("Enter");
    const row = page.getByRole("treeitem", { name: /Untitled doc/ });
    await row.waitFor();
    assert.equal(await row.getAttribute("aria-selected"), "true");
    // From the buttons over the tree, Tab reaches the tree at its selected row.
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await row.evaluate((e) => e === document.activeElement), true);
    await page.keyboard.press("F2");
    await page.keyboard.type("Launch plan");
    await page.keyboard.press("Enter");
    const named = page.getByRole("treeitem", { name: /Launch plan/ });
    assert.equal(await named.evaluate((e) => e === document.activeElement), true, "the focus is back on the row");

    const text = page.getByRole("textbox", { name: "Document text" });
    await text.focus();
    await page.keyboard.type("# Launch\n\n- Book the venue\n\nSee [the deck](https://deck.example/q3) and <b>this</b>.\n\n| Who | What |\n|---|---|\n| Ann | Venue |");
    await page.getByRole("group", { name: "Document mode" }).getByRole("button", { name: "Read" }).click();
    await page.getByRole("heading", { name: "Launch" }).waitFor();
    assert.equal(await page.locator(".doc-read a").count(), 0, "links are not followed from a doc");
    assert.equal(await page.locator(".md-link").first().textContent(), "the deck (https://deck.example/q3)");
    assert.ok((await page.locator(".doc-read").textContent()).includes("<b>this</b>"), "markup shows as text");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".artifacts-view"), []);
      await shot(page, "artifacts-doc", size);
    }
    await page.setViewportSize(sizes[0]);

    await page.reload();
    await page.waitForSelector(".app-frame");
    await openArtifacts();
    await page.getByRole("heading", { name: "Launch" }).waitFor();
    assert.equal(await page.getByRole("treeitem", { name: /Launch plan/ }).getAttribute("aria-selected"), "true");
  });

  test("the tree makes a folder, moves into it, and deletes from the keyboard once asked", async () => {
    await page.getByRole("button", { name: "New folder" }).focus();
    await page.keyboard.press("Enter");
    const folderRow = page.getByRole("treeitem", { name: /New folder/ });
    await folderRow.waitFor();
    // The doc goes into the folder by dragging its row there.
    await page.getByRole("treeitem", { name: /Launch plan/ }).dragTo(folderRow);
    await page.waitForFunction(() => {
      const f = [...document.querySelectorAll('[role="treeitem"]')].find((r) => r.textContent.includes("New folder"));
      return f?.getAttribute("aria-expanded") === "true";
    });
    const doc = page.getByRole("treeitem", { name: /Launch plan/ });
    assert.equal(await doc.getAttribute("aria-level"), "2");
    await folderRow.click();
    await folderRow.focus();
    await page.keyboard.press("Delete");
    const dialog = page.getByRole("dialog", { name: "Delete “New folder”?" });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /It holds 1 thing, which goes with it\./);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, '[role="dialog"]'), []);
      await shot(page, "artifacts-delete", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await doc.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("kelm.artifact.doc.")).length), 0);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "treeitem", "the focus is in the tree");
  });

  test("nothing the page asks for leaves the program's own address, and the whiteboard's fonts come from it", () => {
    // Not even a request the page's policy would refuse: each one is a font the board draws
    // without, and a line of noise in the console.
    const outside = requests.filter((r) => !r.url.startsWith(`${kelm.origin}/`) && !r.url.startsWith("data:") && !r.url.startsWith("blob:"));
    assert.deepEqual(outside.map((r) => `${r.url} (${r.failure})`), []);
    assert.deepEqual(answeredFromOutside, []);
    assert.ok(fonts.length > 0, "the whiteboard fetched its fonts");
    for (const font of fonts) {
      assert.equal(font.status, 200, font.url);
      assert.equal(font.type, "application/font-woff", font.url);
    }
  });

  test("the program serves every file the page's build wrote, with its type", async () => {
    const dist = path.join(repo, "ui/dist");
    const kTypes = { js: "text/javascript", css: "text/css", woff2: "application/font-woff", json: "application/json",
      svg: "image/svg+xml", png: "image/png", html: "text/html" };
    const files = readdirSync(dist, { recursive: true, withFileTypes: true }).filter((e) => e.isFile())
      .map((e) => path.relative(dist, path.join(e.parentPath ?? e.path, e.name)));
    assert.ok(files.some((f) => f.startsWith("assets/excalidraw/fonts/")), "the whiteboard's fonts are part of the build");
    for (const file of files) {
      const answer = await fetch(`${kelm.origin}/${file}`);
      assert.equal(answer.status, 200, file);
      assert.equal(answer.headers.get("content-type"), kTypes[path.extname(file).slice(1)], file);
      assert.ok(Buffer.from(await answer.arrayBuffer()).equals(readFileSync(path.join(dist, file))), `${file} as built`);
    }
  });
});
