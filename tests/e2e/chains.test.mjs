// A task worked by an agent run after run, as the founder meets it in Chromium against kelm
// --serve: signed in to the account service stand-in that holds the task, with a local model
// server (the fake Ollama) answering the agent's turns. The first run only says what it would do,
// is tried again at once, and the chain is put on hold; the chain pass wakes it, the woken run asks
// the founder a question, and the founder's answer carries it to a finished draft. Checked at the
// two window sizes the page is drawn for: what is drawn inside the window and not cut off, where
// the focus goes, and what the keyboard reaches.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import {
  copyProgram,
  environment,
  founder,
  launchBrowser,
  makeHome,
  openBridge,
  openPage,
  seenProblems,
  shot,
  signedInFounder,
  sizes,
  startAccountService,
  startLocalModel,
  startServe,
} from "./lib.mjs";

const kTaskId = "t-board";
const kModel = "llama3.1:8b";

const kCreated = new Date(Date.now() - 86400000).toISOString();
const kTasks = [
  {
    id: kTaskId,
    title: "Draft the board update",
    description: "For the March board meeting.",
    status: "todo",
    priority: 2,
    assignee: { kind: "me" },
    source: "manual",
    created_at: kCreated,
    updated_at: kCreated,
  },
];

const kQuestion = "Which quarter should the numbers cover?";
const kAnswer = "Q1, please.";
const kDraft = "Board update for Q1: revenue grew and hiring is on plan.";

// What the local model answers, by what the request holds; the first entry that matches wins.
// The harness nudges a reply that checked nothing once; that second ask gets an empty reply, so
// each run's text is the one line below.
const kReplies = [
  { marker: "You answered without checking", content: "" },
  { marker: "WHY THIS RUN: This is the first run on this task.", content: "I will read the board notes, then draft the update." },
  { marker: "WHY THIS RUN: The last run described what it would do", content: "First I will gather the numbers, then write it." },
  {
    marker: "WHY THIS RUN: Resumed after a pause",
    content: [
      "Here is the board update, apart from the numbers.",
      "",
      "## What I did",
      "Drafted the update from the task.",
      "",
      "## What I found",
      "Nothing beyond the task.",
      "",
      "## Blocked on",
      kQuestion,
      "",
      "## Next Action",
      "Add the numbers for the quarter you name.",
      "",
      "TASK: NEEDS_YOU",
    ].join("\n"),
  },
  {
    marker: "WHY THIS RUN: You asked the founder a question",
    content: [
      kDraft,
      "",
      "## What I did",
      "Wrote the update for Q1.",
      "",
      "## What I found",
      "The founder chose Q1.",
      "",
      "## Blocked on",
      "nothing",
      "",
      "## Next Action",
      "Send the update to the board.",
      "",
      "TASK: DONE",
    ].join("\n"),
  },
];

describe("a task chain in Chromium, run by an agent on the local model", () => {
  let service;
  let ollama;
  let kelm;
  let browser;
  let page;
  let bridge;
  let nextId = 1000;

  before(async () => {
    const root = makeHome();
    ollama = await startLocalModel(root, { models: [kModel], chat: kReplies });
    service = await startAccountService(root, { account: signedInFounder, tasks: kTasks, pageSize: 50 });
    const extraEnv = { ...service.env, OLLAMA_HOST: ollama.url };

    // Scout, an agent of the account's, holds the task; the program writes both through its own
    // commands.
    const copy = copyProgram(root);
    const env = environment(root, { KELM_LOCAL_ONLY: "1", OLLAMA_HOST: extraEnv.OLLAMA_HOST });
    const call = (cmd, args) => {
      const ran = spawnSync(copy, ["--call", cmd, JSON.stringify(args)], { env, encoding: "utf8" });
      assert.equal(ran.status, 0, ran.stdout + ran.stderr);
      return JSON.parse(ran.stdout.trim().split("\n").at(-1)).value;
    };
    const scout = call("agents_create", {
      account: founder.org,
      draft: { name: "Scout", remit: "Drafts what the founder owes", prompt: "You are Scout. You draft; the founder sends.", tier: "corpus", route: "default", model: null },
      canCreateAgents: false,
    });
    call("task_delegate", { taskId: kTaskId, agentId: scout.id });

    kelm = await startServe({ root, localOnly: false, extraEnv });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
    bridge = await openBridge(page, kelm.token);
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    await ollama?.stop();
    assert.equal(await service?.stop(), 0);
  });

  // A command sent over a second connection of the page's own, as the page would send it.
  async function command(cmd, args) {
    const id = nextId++;
    await bridge.send({ t: "invoke", id, cmd, args });
    const answer = (await bridge.until({ t: "result", id }, 30000)).find((m) => m.t === "result" && m.id === id);
    if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer.error)}`);
    return answer.value;
  }

  const panel = () => page.locator(".task-page .run-panel");
  const verdict = () => panel().locator(".run-verdict");

  async function checkSeen(name) {
    for (const size of sizes) {
      await page.setViewportSize(size);
      await panel().evaluate((p) => p.scrollIntoView({ block: "start" }));
      assert.deepEqual(await seenProblems(page, ".task-page .run-panel"), [], `${name} at ${size.width}x${size.height}`);
      await shot(page, name, size);
    }
    await page.setViewportSize(sizes[0]);
  }

  test("the agent's first pass is started from the keyboard, tried again at once, and the chain waits", async () => {
    await page.locator('nav[aria-label="Kelm"]').locator("button.nav-item", { hasText: "Tasks" }).click();
    const row = page.locator(".tasks-view .task-row", { hasText: "Draft the board update" });
    await row.locator(".task-holder", { hasText: "Scout" }).waitFor();
    // The row offers the run once the local model answers and is selected.
    await row.getByRole("button", { name: "Run" }).waitFor({ timeout: 30000 });
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".tasks-view .task-row"), [], `the row at ${size.width}x${size.height}`);
      await shot(page, "chain-row", size);
    }
    await page.setViewportSize(sizes[0]);
    await row.locator(".task-body").click();
    const start = panel().getByRole("button", { name: "Have Scout do this" });
    await panel().getByText("Scout can take a first pass at this. You get a draft to edit, not something sent on your behalf.").waitFor();
    assert.equal(await start.isEnabled(), true);
    await checkSeen("chain-first");

    await start.focus();
    await page.keyboard.press("Enter");
    // Two runs that only said what they would do: the second puts the chain on hold.
    await verdict().getByText("Scout described what it would do, but did none of it").waitFor({ timeout: 30000 });
    const hold = verdict().locator(".hold-line");
    await hold.getByText(/^no progress in 2 runs — trying again in \d+m Trying again (\d+m|under a minute)\.$/).waitFor({ timeout: 15000 });
    await panel().locator(".run-output", { hasText: "First I will gather the numbers, then write it." }).waitFor();
    assert.equal(await panel().getByRole("button", { name: "Again" }).count(), 1);
    assert.equal(await page.locator(".task-page .task-left [aria-pressed=true]").textContent(), "Doing");
    await checkSeen("chain-hold");

    const [moved] = (await service.order({ requests: `/v1/tasks/${kTaskId}` })).filter((r) => r.method === "PATCH");
    assert.deepEqual(JSON.parse(moved.body), { status: "in_progress" });
    const state = await command("chain_state", { taskId: kTaskId });
    assert.equal(state.noProgressRuns, 2);
    assert.equal(state.autoAttempts, 1);
    assert.equal(state.leasedUntil, null);
    assert.ok(Date.parse(state.nextAllowedAt) > Date.now() + 60000, `the chain waits about two minutes (${state.nextAllowedAt})`);
    const prompts = ollama.chats().map((body) => JSON.parse(body).messages.at(-1).content);
    assert.ok(prompts.some((p) => p.includes("RETRY: 1 of 2. It also ended without the TASK: line. End with it this time.")), "the retry said why");
  });

  test("the chain pass wakes the held chain, and its run asks the founder a question", async () => {
    // The wait is over: the chain pass finds it due, takes its lease and wakes the page.
    const state = await command("chain_state", { taskId: kTaskId });
    await command("chain_record", { state: { ...state, nextAllowedAt: new Date(Date.now() - 1000).toISOString() } });
    await command("pass_now", { key: "chain" });

    await verdict().getByText("Scout needs an answer from you").waitFor({ timeout: 30000 });
    await verdict().getByText(`Asks: ${kQuestion}`).waitFor();
    assert.equal(await verdict().locator(".hold-line").count(), 0);
    await panel().locator(".run-output", { hasText: "Here is the board update, apart from the numbers." }).waitFor();
    assert.equal(await panel().locator(".run-output", { hasText: "What I did" }).count(), 0, "the report is not part of the draft");
    const box = panel().getByRole("textbox", { name: "Answer Scout" });
    assert.equal(await box.getAttribute("placeholder"), "Answer, and it carries on…");
    // The box takes the focus when the run ends, so the founder can answer at once.
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Answer Scout");
    await checkSeen("chain-question");
    const woken = await command("chain_state", { taskId: kTaskId });
    assert.equal(woken.leasedUntil, null, "the woken chain gave its lease back");
  });

  test("the founder's answer carries the chain on to a finished draft", async () => {
    const box = panel().getByRole("textbox", { name: "Answer Scout" });
    await box.focus();
    await page.keyboard.type(kAnswer);
    await page.keyboard.press("Enter");
    await verdict().getByText("Scout made progress").waitFor({ timeout: 30000 });
    await panel().locator(".run-output", { hasText: kDraft }).waitFor();
    await verdict().getByText("Send the update to the board.").waitFor();
    await panel().locator(".run-turn-user", { hasText: kAnswer }).waitFor();
    await panel().getByText("Yours to send. Nothing left this machine.").waitFor();
    assert.equal(await panel().getByRole("textbox", { name: "Ask Scout about this" }).count(), 1);
    const outputs = page.locator(".task-page .task-panel", { has: page.getByRole("heading", { name: "Outputs" }) });
    await outputs.getByRole("button", { name: /^Board update for Q1/ }).waitFor();
    await checkSeen("chain-done");

    const answered = ollama.chats().map((body) => JSON.parse(body).messages.at(-1).content).find((p) => p.includes("WHY THIS RUN: You asked the founder a question"));
    assert.ok(answered.includes(`- The founder wrote: "${kAnswer}"`), "the answer is in the prompt");
    assert.ok(answered.includes(`BLOCKED ON: ${kQuestion}`), "the question's hand-over went with it");
    const state = await command("chain_state", { taskId: kTaskId });
    assert.deepEqual(
      { noProgressRuns: state.noProgressRuns, autoAttempts: state.autoAttempts, nextAllowedAt: state.nextAllowedAt, leasedUntil: state.leasedUntil },
      { noProgressRuns: 0, autoAttempts: 0, nextAllowedAt: null, leasedUntil: null },
    );
    const [stored] = (await command("task_runs", {})).filter((r) => r.taskId === kTaskId);
    assert.equal(stored.status, "done");
    assert.equal(JSON.parse(stored.assessment).verdict, "advanced");
    assert.deepEqual(JSON.parse(stored.thread), [{ role: "user", text: kAnswer }]);
  });
});
