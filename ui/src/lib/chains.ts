// The page's driver of agent runs on tasks. One run is one unattended `chat` turn; when it ends
// the back end judges it (`assess_run`) and says whether another may follow now (`wake_gate`).
// A run that only described its work, or returned nothing, is tried again at once; a second such
// run puts the chain on hold, and the back end's chain pass wakes it later with
// "kelm://chain-due". Everything a chain needs to go on after the page restarted (counters, lease,
// context) is written to the store as it changes; what is kept here only lives with the page.
//
// Every command failure inside the driver is swallowed: the founder sees the stored run and the
// hold, never an error of the driver's own.

import { useEffect, useState, useSyncExternalStore } from "react";
import type { EventName, WakeDecision } from "../commands/generated";
import { Channel, invoke, listen } from "../bridge/bridge";
import type { Baton, ChainContext, ChainState, ChatMessage, RunAssessment } from "../commands/generated";
import type { Route } from "../commands/generated";
import type { PageAgent } from "./agents";
import { routeOfModel } from "./agents";
import { modelLabel } from "./models";
import { errorText } from "./errors";
import { fenceOutside } from "./fence";
import type { PageTask, RunTool, RunTurn, PageRun } from "./tasks";
import { newTask } from "./tasks";
import { localDay } from "./texts";

export type { Baton, ChainContext, ChainState, RunAssessment };

export type RunPlan = { route: Route; model: string | null; label: string };

// One run in progress; at most one per task.
export type LiveRun = {
  taskId: string;
  agentId: string;
  registryAgent: boolean;
  agentName: string;
  model: string;
  kind: "run" | "probe";
  question: string;
  text: string;
  startedAt: number;
  tools: RunTool[];
  active: string | null;
  previousBaton: Baton | null;
  opening: RunTurn[];
};

// Why a chain waits, and when (milliseconds since the epoch) it expects to go on by itself.
export type ChainHold = { because: string; until: number | null };

export type SeenTask = { title: string; description: string; deadline: string | null };

type ChainMemory = {
  task: PageTask;
  agent: PageAgent;
  baton: Baton | null;
  seen: SeenTask | null;
  answer: string | null;
  last: RunAssessment | null;
};

export type RunReason = "first" | "founder" | "retry" | "cooldown" | "answered";

export type StartOptions = { reason?: RunReason; retry?: number; last?: RunAssessment | null; answer?: string };

export type Resumed = { task: PageTask; agent: PageAgent; baton: Baton | null };

export type ChainOptions = {
  onRun: (taskId: string, run: PageRun) => void;
  onProbe: (taskId: string, turns: RunTurn[]) => void;
  onResume: (context: ChainContext) => Resumed | null;
  workspace: string | null;
  claudeModel: string | null;
  plan: (agent: PageAgent) => RunPlan;
};

export type ChainSnapshot = { live: Readonly<Record<string, LiveRun>>; holds: Readonly<Record<string, ChainHold>> };

// The scheduler's event for a chain that came due (a misspelt name fails tsc).
export const kChainDueEvent = "kelm://chain-due" satisfies EventName;
// The back end's limit of automatic attempts, which the retry prompt names.
const kAutoAttempts = 2;

// What the shell knows that a plan needs: where agents run by default, the selected local model,
// and the agents action's own model when it does not run locally.
export type PlanInputs = { agentsRoute: Route; localModel: string | null; agentsModel: string | null };

const fits = (route: Route, model: string) => route !== "kelm" && routeOfModel(model) === route;

export function runPlan(agent: PageAgent, inputs: PlanInputs): RunPlan {
  const own = agent.registry?.route;
  const route: Route = own && own !== "default" && isRoute(own) ? own : inputs.agentsRoute;
  let model: string | null = null;
  if (route !== "kelm") {
    const fallback = route === "local" ? inputs.localModel : inputs.agentsModel;
    model = [agent.model, fallback].find((m): m is string => typeof m === "string" && m !== "" && fits(route, m)) ?? null;
  }
  let label: string;
  if (route === "claude") label = `${modelLabel("claude", model)} · Claude`;
  else if (route === "openai") label = `${modelLabel("openai", model)} · OpenAI`;
  else if (route === "kelm") label = "Kelm";
  else label = model ?? "no model";
  return { route, model, label };
}

function isRoute(value: string): value is Route {
  return value === "local" || value === "claude" || value === "openai" || value === "kelm";
}

const kHeadings = ["## What I did", "## What I found", "## Blocked on", "## Next Action"];
const kStatusLine = /^\s*TASK:\s*(DONE|NEEDS_YOU|NEEDS YOU|BLOCKED)\.?\s*$/i;

// A reply without its report: the text before the first of the four headings, without the status
// line. A reply with neither comes back as it was.
export function cutReport(reply: string): string {
  const lower = reply.toLowerCase();
  let at = -1;
  for (const heading of kHeadings) {
    const found = lower.indexOf(heading.toLowerCase());
    if (found >= 0 && (at < 0 || found < at)) at = found;
  }
  let text = at >= 0 ? reply.slice(0, at) : reply;
  const lines = text.split("\n");
  const kept = lines.filter((line) => !kStatusLine.test(line));
  if (at < 0 && kept.length === lines.length) return reply;
  text = kept.join("\n");
  return text.trimEnd();
}

// A day as the prompt speaks it: "Monday 14 December".
const kSpoken = new Intl.DateTimeFormat("en-GB", { weekday: "long", day: "numeric", month: "long" });
export function spokenDay(date: Date): string {
  return kSpoken.format(date).replace(",", "");
}

function dayOf(day: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(day);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

const spokenDeadline = (deadline: string) => {
  const day = dayOf(deadline);
  return day ? spokenDay(day) : deadline;
};

// The task as the prompt gives it. A description that came from an email is outside text: it is
// fenced with a tag of its own, and anything in it that looks like a fence is defused.
export function taskBlock(task: PageTask): string {
  const lines = [`TASK: ${task.title}`];
  const description = task.description.trim();
  if (description !== "") {
    if (task.source === "email") {
      lines.push(fenceOutside("mail", description));
    } else {
      lines.push(description);
    }
  }
  return lines.join("\n");
}

export type RunContext = {
  reason: RunReason;
  retry: number;
  lastSentence: string | null;
  lastHadNoStatus: boolean;
  seen: SeenTask | null;
  said: string[];
  today: Date;
};

export function runContext(
  task: PageTask,
  options: Omit<StartOptions, "answer"> & { answer?: string | null },
  seen: SeenTask | null,
  today: Date,
): RunContext {
  const reason: RunReason = options.reason ?? (task.run ? "founder" : "first");
  const last = options.last ?? task.run?.assessment ?? null;
  const said =
    reason === "retry" || reason === "cooldown"
      ? []
      : (task.run?.thread ?? []).filter((t) => t.role === "user").map((t) => t.text);
  if (options.answer) said.push(options.answer);
  return {
    reason,
    retry: options.retry ?? 0,
    lastSentence: last?.sentence ?? null,
    lastHadNoStatus: last !== null && !last.evidence?.status,
    seen,
    said,
    today,
  };
}

function whyThisRun(context: RunContext): string {
  switch (context.reason) {
    case "first":
      return "This is the first run on this task.";
    case "founder":
      return "The founder asked for another run.";
    case "retry":
      return `The last run ${context.lastSentence ?? "produced nothing"}. Do the work this time.`;
    case "cooldown":
      return `Resumed after a pause; the last run ${context.lastSentence ?? "did not finish"}.`;
    case "answered":
      return "You asked the founder a question and they answered it below. Continue with their answer.";
  }
}

function changes(task: PageTask, context: RunContext): string[] {
  const lines: string[] = [];
  const seen = context.seen;
  if (seen) {
    if (seen.title !== task.title) lines.push(`- The founder changed the title from "${seen.title}" to "${task.title}".`);
    if (seen.description.trim() !== task.description.trim()) {
      lines.push("- The founder changed the description; the brief above is the new one.");
    }
    if (seen.deadline !== task.deadline) {
      lines.push(
        task.deadline !== null
          ? `- The founder set the deadline to ${spokenDeadline(task.deadline)}.`
          : "- The founder removed the deadline.",
      );
    }
  }
  for (const text of context.said) lines.push(`- The founder wrote: "${text.trim()}"`);
  return lines.length > 0 ? lines : ["Nothing has changed."];
}

const kRemoteRules = [
  "- Use your tools before you say you cannot. The web is yours to search and fetch, and the kelm server carries the founder's mail index, memory and what they are owed. Stop only for something no tool of yours can reach — an account you cannot sign into, a document nobody gave you — and then say what is missing in one line.",
  "- Otherwise write the finished work. No preamble, no plan, and never repeat the task back.",
  "- You cannot send, file, schedule or attach anything. Never say you did. Write what the founder will send.",
  "- If it is a message, write only the message, and do not sign it.",
  "- Invent nothing. Every name, number, date and quotation is one you were given or one you looked up — and if you looked it up, say where.",
  "- Under 120 words if the work is a message or a draft. If the task asks for research, a report or a review, take the room that needs — and no more.",
];

const kLocalRules = [
  "- If this needs something you were not given — an inbox, a calendar, a file, the web — say what is missing in one line and stop.",
  "- Otherwise write the finished work. No preamble, no plan, and never repeat the task back.",
  "- You cannot send, file, schedule or attach anything. Never say you did. Write what the founder will send.",
  "- If it is a message, write only the message, and do not sign it.",
  "- Invent nothing. No names, numbers, dates or quotations you were not given.",
  "- Under 120 words, not counting the headings.",
];

const kReportTemplate = [
  "## What I did",
  "One or two lines. Only things you actually did.",
  "",
  "## What I found",
  "Facts, with the source. Nothing you did not read.",
  "",
  "## Blocked on",
  "What is in the way, or `nothing`.",
  "",
  "## Next Action",
  "The single next physical, visible step. One line.",
  "",
  "Then one last line, alone, exactly one of:",
  "TASK: DONE | NEEDS_YOU | BLOCKED",
  "DONE when the finished work is above. NEEDS_YOU when the founder must answer something first: put the question under Blocked on. BLOCKED when something outside this machine is in the way, named under Blocked on.",
];

const orNothing = (text: string | null | undefined, fallback: string) => (text ? text : fallback);

export function runPrompt(task: PageTask, context: RunContext, baton: Baton | null, route: Route): string {
  const lines = [
    "Do this task now. Write the finished work, then the four headings and the status line at the end.",
    "",
    taskBlock(task),
    "",
    `WHY THIS RUN: ${whyThisRun(context)}`,
  ];
  if (context.reason === "retry") {
    const retry = `RETRY: ${context.retry} of ${kAutoAttempts}.`;
    lines.push(context.lastHadNoStatus ? `${retry} It also ended without the TASK: line. End with it this time.` : retry);
  }
  let deadline = "No deadline.";
  if (task.deadline !== null) {
    const overdue = task.deadline.slice(0, 10) < localDay(context.today) ? ", overdue" : "";
    deadline = `Deadline: ${spokenDeadline(task.deadline)}${overdue}.`;
  }
  lines.push(`TODAY: ${spokenDay(context.today)}. ${deadline}`);
  lines.push(`STATE: ${task.state}, ${task.priority} priority.`);
  if (context.reason !== "first") lines.push("", "CHANGED SINCE THE LAST RUN:", ...changes(task, context));
  if (baton) {
    lines.push(
      "",
      "THE LAST RUN HANDED OVER. Continue from it; do not start again.",
      `DONE: ${orNothing(baton.did, "nothing recorded")}`,
      `FOUND: ${orNothing(baton.found, "nothing recorded")}`,
      `BLOCKED ON: ${orNothing(baton.blocked, "nothing")}`,
      `NEXT ACTION: ${baton.nextAction}`,
    );
  }
  lines.push("", ...(route === "local" ? kLocalRules : kRemoteRules));
  lines.push("", "Then, on their own lines, exactly these four headings:", "", ...kReportTemplate);
  return lines.join("\n");
}

function systemOf(agent: PageAgent): ChatMessage[] {
  const prompt = agent.prompt.trim();
  return prompt !== "" ? [{ role: "system", content: prompt }] : [];
}

function newRunId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `run-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

const isoNow = () => new Date().toISOString();

type Finish = { status: PageRun["status"]; error?: string; ms?: number; tokensPerSecond?: number | null };

type StreamEvent = { event: string; data?: Record<string, unknown> };

// The driver itself. Its drawn state (`live`, `holds`) is published as an immutable snapshot to
// whoever subscribed; everything else it keeps is private.
export class TaskRunChain {
  #options: ChainOptions;
  #snapshot: ChainSnapshot = { live: {}, holds: {} };
  #listeners = new Set<() => void>();
  #stopped = new Set<string>();
  #runIds = new Map<string, string>();
  // Which launch a task's live run is: a late event or answer of an earlier launch is not its.
  #launches = new Map<string, number>();
  #nextLaunch = 1;
  #memory = new Map<string, ChainMemory>();
  #timers = new Map<string, ReturnType<typeof setTimeout>>();
  #unlisten: (() => void) | null = null;
  #open = false;

  constructor(options: ChainOptions) {
    this.#options = options;
  }

  // The shell hands new options as what they depend on changes (the folder, the models).
  configure(options: ChainOptions): void {
    this.#options = options;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  };

  snapshot = (): ChainSnapshot => this.#snapshot;

  // Starts listening for chains that came due. The driver may be opened again after `close`.
  open(): void {
    if (this.#open) return;
    this.#open = true;
    listen(kChainDueEvent, (event) => {
      if (this.#open && typeof event.payload === "string") void this.#due(event.payload);
    }).then(
      (unlisten) => {
        if (this.#open && this.#unlisten === null) this.#unlisten = unlisten;
        else unlisten();
      },
      () => {},
    );
  }

  // Stops listening and cancels every timer.
  close(): void {
    this.#open = false;
    this.#unlisten?.();
    this.#unlisten = null;
    for (const timer of this.#timers.values()) clearTimeout(timer);
    this.#timers.clear();
  }

  start(task: PageTask, agent: PageAgent, baton: Baton | null = null, options: StartOptions = {}): void {
    const plan = this.#options.plan(agent);
    if (plan.route === "local" && plan.model === null) return;
    // A second start while a run goes would clear the running chain's row and memory for a run
    // that never launches.
    if (this.#snapshot.live[task.id]) return;
    const memory = this.#memory.get(task.id);
    const carried = options.reason === "retry" || options.reason === "cooldown";
    const answer = options.answer ?? (carried ? (memory?.answer ?? null) : null);
    const context = runContext(
      task,
      { ...options, answer, last: options.last ?? memory?.last ?? null },
      memory?.seen ?? null,
      new Date(),
    );
    this.#memory.set(task.id, {
      task,
      agent,
      baton,
      seen: { title: task.title, description: task.description, deadline: task.deadline },
      answer,
      last: null,
    });
    const remember = () =>
      invoke("chain_remember", {
        context: {
          taskId: task.id,
          agentId: agent.id,
          model: plan.model ?? "",
          title: task.title,
          description: task.description,
          deadline: task.deadline,
          baton: baton ? JSON.stringify(baton) : null,
        } satisfies ChainContext,
      }).catch(() => {});
    if (options.reason === undefined || options.reason === "answered") {
      this.#stopped.delete(task.id);
      this.#dropHold(task.id);
      void invoke("chain_clear", { taskId: task.id })
        .catch(() => {})
        .then(remember);
    } else {
      void remember();
    }
    const opening: RunTurn[] = options.reason === "answered" && options.answer ? [{ role: "user", text: options.answer }] : [];
    this.#launch(
      this.#liveRun(task.id, agent, plan, "run", "", baton, opening),
      [...systemOf(agent), { role: "user", content: runPrompt(task, context, baton, plan.route) }],
      plan,
    );
  }

  // A question about the task's stored run; nothing of the chain is written for it.
  ask(task: PageTask, agent: PageAgent, question: string): void {
    const run = task.run;
    if (!run) return;
    const plan = this.#options.plan(agent);
    if (plan.route === "local" && plan.model === null) return;
    const assessment = run.assessment;
    const messages: ChatMessage[] = [
      ...systemOf(agent),
      { role: "user", content: taskBlock(task) },
      { role: "assistant", content: assessment ? (assessment.work ?? run.output) : run.output },
      ...run.thread.filter((t) => !t.error).map((t): ChatMessage => ({ role: t.role, content: t.text })),
      { role: "user", content: question },
    ];
    this.#launch(this.#liveRun(task.id, agent, plan, "probe", question, null, []), messages, plan);
  }

  answer(task: PageTask, agent: PageAgent, answer: string): void {
    const baton = task.run?.assessment?.baton ?? null;
    this.start(task, agent, baton, { reason: "answered", answer });
  }

  stop(taskId: string): void {
    this.#stopped.add(taskId);
    const runId = this.#runIds.get(taskId);
    if (runId !== undefined) {
      invoke("cancel_run", { runId }).catch(() => {});
      this.#runIds.delete(taskId);
    }
    this.#dropHold(taskId);
    this.#finish(taskId, { status: "stopped" });
  }

  #liveRun(
    taskId: string,
    agent: PageAgent,
    plan: RunPlan,
    kind: LiveRun["kind"],
    question: string,
    previousBaton: Baton | null,
    opening: RunTurn[],
  ): LiveRun {
    return {
      taskId,
      agentId: agent.id,
      registryAgent: agent.registry !== undefined,
      agentName: agent.name,
      model: plan.label,
      kind,
      question,
      text: "",
      startedAt: Date.now(),
      tools: [],
      active: null,
      previousBaton,
      opening,
    };
  }

  #launch(run: LiveRun, messages: ChatMessage[], plan: RunPlan): void {
    const taskId = run.taskId;
    if (this.#snapshot.live[taskId]) return;
    this.#stopped.delete(taskId);
    const runId = newRunId();
    const launch = this.#nextLaunch++;
    this.#runIds.set(taskId, runId);
    this.#launches.set(taskId, launch);
    this.#setLive(taskId, run);
    const mine = () => !this.#stopped.has(taskId) && this.#launches.get(taskId) === launch && !!this.#snapshot.live[taskId];

    const channel = new Channel<StreamEvent>((message) => {
      if (!mine()) return;
      const live = this.#snapshot.live[taskId]!;
      const data = message.data ?? {};
      switch (message.event) {
        case "token":
          this.#setLive(taskId, { ...live, text: live.text + String(data.text ?? "") });
          return;
        case "toolStart":
          this.#setLive(taskId, { ...live, active: String(data.name ?? "") });
          return;
        case "toolDone":
          this.#setLive(taskId, {
            ...live,
            active: null,
            tools: [
              ...live.tools,
              { name: String(data.name ?? ""), summary: String(data.summary ?? ""), ok: data.ok === true, sources: data.sources ?? [] },
            ],
          });
          return;
        case "error":
          this.#finish(taskId, { status: "error", error: String(data.message ?? "") });
          return;
        case "done":
          this.#finish(taskId, {
            status: "done",
            ms: Math.round(Date.now() - live.startedAt),
            tokensPerSecond: typeof data.tokensPerSecond === "number" ? data.tokensPerSecond : null,
          });
          return;
        default:
          // Approvals wait on nobody in an unattended run: the back end's own time limit decides.
          return;
      }
    });
    const route = plan.route;
    invoke("chat", {
      model: route === "local" ? (plan.model ?? "") : "",
      route,
      messages,
      workspace: this.#options.workspace,
      claudeModel: route === "claude" ? plan.model : this.#options.claudeModel,
      providerModel: route === "claude" || route === "openai" ? plan.model : null,
      agent: run.registryAgent ? run.agentId : null,
      runId,
      surface: "unattended",
      onEvent: channel,
    }).then(
      () => {
        // A turn that was cancelled elsewhere ends without its last event; it is kept as stopped
        // rather than left working for ever.
        if (mine()) this.#finish(taskId, { status: "stopped" });
      },
      (error: unknown) => {
        if (mine()) this.#finish(taskId, { status: "error", error: errorText(error) });
      },
    );
  }

  #finish(taskId: string, end: Finish): void {
    const live = this.#snapshot.live[taskId];
    if (!live) return;
    this.#setLive(taskId, null);
    this.#launches.delete(taskId);
    this.#runIds.delete(taskId);
    const failed = end.status === "error";
    const ms = end.ms ?? Math.round(Date.now() - live.startedAt);
    if (live.kind === "probe") {
      const reply: RunTurn = {
        role: "assistant",
        text: failed ? (end.error ?? "") : cutReport(live.text).trim(),
        model: live.model,
        ms,
      };
      if (failed) reply.error = true;
      this.#options.onProbe(taskId, [{ role: "user", text: live.question }, reply]);
      return;
    }
    const run: PageRun = {
      agentId: live.agentId,
      agentName: live.agentName,
      model: live.model,
      output: live.text.trim(),
      status: end.status,
      finishedAt: isoNow(),
      ms,
      tokensPerSecond: end.tokensPerSecond ?? null,
      tools: live.tools,
      thread: live.opening,
    };
    if (failed) run.error = end.error ?? "";
    invoke("assess_run", {
      outcome: { tools: live.tools.map((t) => ({ name: t.name, ok: t.ok })), text: live.text, error: failed ? (end.error ?? "") : null },
      previous: live.previousBaton,
    }).then(
      (assessment) => {
        this.#options.onRun(taskId, { ...run, assessment });
        void this.#afterAssessment(taskId, assessment);
      },
      () => this.#options.onRun(taskId, run),
    );
  }

  async #afterAssessment(taskId: string, assessment: RunAssessment): Promise<void> {
    let state: ChainState;
    try {
      state = await invoke("chain_state", { taskId });
    } catch {
      return;
    }
    const next: ChainState = {
      ...state,
      noProgressRuns: assessment.progressed ? 0 : state.noProgressRuns + 1,
      autoAttempts: assessment.progressed ? 0 : state.autoAttempts,
      lastRunAt: isoNow(),
      nextAllowedAt: null,
    };
    const record = () => invoke("chain_record", { state: next }).catch(() => {});
    const release = () => invoke("chain_release", { taskId }).catch(() => {});
    const end = async () => {
      await record();
      await release();
    };
    if (!assessment.autoContinues) return end();
    const memory = this.#memory.get(taskId);
    if (memory) memory.last = assessment;
    if (!memory || this.#stopped.has(taskId)) return end();

    let gate: WakeDecision;
    try {
      gate = (await invoke("wake_gate", {
        check: {
          reason: "timer",
          taskIsTerminal: false,
          alreadyRunning: !!this.#snapshot.live[taskId],
          openBlockers: 0,
          noProgressRuns: next.noProgressRuns,
          autoAttempts: next.autoAttempts,
          sinceLastRunMs: 0,
        },
      }));
    } catch {
      return;
    }
    // The founder may have stopped the chain, or started a run, while the gate was asked.
    if (this.#stopped.has(taskId) || this.#snapshot.live[taskId]) return end();

    if (!gate.run) {
      const wait = typeof gate.retryInMs === "number" ? gate.retryInMs : null;
      const now = Date.now();
      next.nextAllowedAt = wait !== null ? new Date(now + wait).toISOString() : null;
      memory.baton = assessment.baton ?? null;
      this.#hold(taskId, { because: gate.because || "it is waiting", until: wait !== null ? now + wait : null }, wait);
      await record();
      const plan = this.#options.plan(memory.agent);
      await invoke("chain_remember", {
        context: {
          taskId,
          agentId: memory.agent.id,
          model: plan.model ?? "",
          title: memory.task.title,
          description: memory.task.description,
          deadline: memory.task.deadline,
          baton: assessment.baton ? JSON.stringify(assessment.baton) : null,
        } satisfies ChainContext,
      }).catch(() => {});
      await release();
      return;
    }

    next.autoAttempts += 1;
    await record();
    if (this.#stopped.has(taskId) || this.#snapshot.live[taskId]) return;
    this.#dropHold(taskId);
    this.start(memory.task, memory.agent, assessment.baton ?? null, { reason: "retry", retry: next.autoAttempts, last: assessment });
  }

  async #due(taskId: string): Promise<void> {
    const release = () => invoke("chain_release", { taskId }).catch(() => {});
    const busy = () => this.#stopped.has(taskId) || !!this.#snapshot.live[taskId];
    if (busy()) return void release();
    let memory = this.#memory.get(taskId);
    if (!memory) {
      let context: ChainContext | null = null;
      try {
        context = await invoke("chain_context", { taskId });
      } catch {
        context = null;
      }
      const resumed = context ? this.#options.onResume(context) : null;
      if (!context || !resumed) return void release();
      if (busy()) return void release();
      memory = {
        task: resumed.task,
        agent: resumed.agent,
        baton: resumed.baton,
        seen: context.title
          ? { title: context.title, description: context.description ?? "", deadline: context.deadline ?? resumed.task.deadline }
          : null,
        answer: null,
        last: null,
      };
      this.#memory.set(taskId, memory);
    }
    this.#dropHold(taskId);
    this.start(memory.task, memory.agent, memory.baton, { reason: "cooldown" });
  }

  #hold(taskId: string, hold: ChainHold, wait: number | null): void {
    this.#cancelTimer(taskId);
    this.#publish({ ...this.#snapshot, holds: { ...this.#snapshot.holds, [taskId]: hold } });
    if (wait === null) return;
    // The chain pass wakes the chain; at the hold's instant the line only learns it is due now.
    const timer = setTimeout(() => {
      this.#timers.delete(taskId);
      const current = this.#snapshot.holds[taskId];
      if (current) this.#publish({ ...this.#snapshot, holds: { ...this.#snapshot.holds, [taskId]: { ...current } } });
    }, wait);
    this.#timers.set(taskId, timer);
  }

  #dropHold(taskId: string): void {
    this.#cancelTimer(taskId);
    if (!this.#snapshot.holds[taskId]) return;
    const holds = { ...this.#snapshot.holds };
    delete holds[taskId];
    this.#publish({ ...this.#snapshot, holds });
  }

  #cancelTimer(taskId: string): void {
    const timer = this.#timers.get(taskId);
    if (timer !== undefined) clearTimeout(timer);
    this.#timers.delete(taskId);
  }

  #setLive(taskId: string, run: LiveRun | null): void {
    const live = { ...this.#snapshot.live };
    if (run) live[taskId] = run;
    else delete live[taskId];
    this.#publish({ ...this.#snapshot, live });
  }

  #publish(next: ChainSnapshot): void {
    this.#snapshot = next;
    for (const listener of [...this.#listeners]) listener();
  }
}

// How the shell resumes a chain the page does not remember, from its stored context and the
// current task list and roster: "gone" for a task that is finished or back with the founder (its
// chain is then cleared), "wait" while the agent is missing or the chain has no model to run on.
export function resumeTask(context: ChainContext, tasks: readonly PageTask[], agents: readonly PageAgent[]): Resumed | "gone" | "wait" {
  const listed = tasks.find((t) => t.id === context.taskId);
  if (listed && (listed.state === "done" || listed.state === "dismissed" || listed.assignee.kind === "me")) return "gone";
  const agent = agents.find((a) => a.id === context.agentId);
  if (!agent || !context.model) return "wait";
  const task = listed ?? {
    ...newTask({ kind: "agent", agentId: agent.id }),
    id: context.taskId,
    title: context.title ?? "",
    description: context.description ?? "",
    state: "doing" as const,
  };
  return { task, agent, baton: batonOf(context.baton) };
}

function batonOf(text: string | null): Baton | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === "object" && !Array.isArray(value) && typeof (value as Baton).nextAction === "string") return value as Baton;
  } catch {
    // An unreadable hand-over is none.
  }
  return null;
}

// The page's one driver, made once for the life of the shell; new options reach it on every draw.
export function useTaskRunChain(options: ChainOptions): { chain: TaskRunChain; snapshot: ChainSnapshot } {
  const [chain] = useState(() => new TaskRunChain(options));
  chain.configure(options);
  useEffect(() => {
    chain.open();
    return () => chain.close();
  }, [chain]);
  const snapshot = useSyncExternalStore(chain.subscribe, chain.snapshot);
  return { chain, snapshot };
}
