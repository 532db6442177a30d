// The turns of a conversation as the chat view keeps them, and everything that follows from them
// without touching the screen: folding the run's stream events into the live turn, the stored
// form of a turn, the conversation's title, the history a new turn sends, and the texts a turn is
// shown with (what was done, what was read, what was remembered).

import type { AnswerSource, ChatMessage, SourceKind, ChatTurn as StoredChatTurn } from "../../commands/generated";
import { capitalise } from "../../lib/texts";

export type Source = AnswerSource;

export type TurnTool = { name: string; summary: string; ok: boolean; sources?: Source[] };

export type FlowStep = { kind: "text"; text: string } | { kind: "tool"; tool: TurnTool } | { kind: "steer"; text: string };

export type Proposal = { kind: string; title: string | null; target: string | null; reason: string };

export type PageTurn = {
  role: "user" | "assistant";
  text: string;
  // The label or id that answered; "index" for an answer from the local index, "kelm" for the
  // account's assistant.
  model?: string | null;
  ms?: number | null;
  tokensPerSecond?: number | null;
  // Milliseconds since the epoch, while the turn streams.
  startedAt?: number;
  tools?: TurnTool[];
  flow?: FlowStep[];
  proposals?: Proposal[];
  error?: boolean;
  stopped?: boolean;
};

// A turn as chat_save takes it and chat_turns gives it back; tools and proposals are JSON texts.
export type StoredTurn = StoredChatTurn;

// One event of a run's channel: {event, data}.
export type StreamEvent = { event: string; data: Record<string, unknown> | null | undefined };

export type PendingApproval = { runId: string; callId: string; tool: string; prompt: string };

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function sourcesOf(value: unknown): Source[] {
  if (!Array.isArray(value)) return [];
  const out: Source[] = [];
  for (const s of value) {
    if (typeof s !== "object" || s === null) continue;
    const r = s as Record<string, unknown>;
    // The kind is one of the back end's words for what a tool cites.
    out.push({ kind: text(r.kind) as SourceKind, id: text(r.id), label: text(r.label), when: typeof r.when === "string" ? r.when : null });
  }
  return out;
}

function appendText(turn: PageTurn, piece: string): PageTurn {
  const flow = [...(turn.flow ?? [])];
  const last = flow[flow.length - 1];
  if (last && last.kind === "text") flow[flow.length - 1] = { kind: "text", text: last.text + piece };
  else flow.push({ kind: "text", text: piece });
  return { ...turn, text: turn.text + piece, flow };
}

function addTool(turn: PageTurn, tool: TurnTool, withFlow: boolean): PageTurn {
  const next: PageTurn = { ...turn, tools: [...(turn.tools ?? []), tool] };
  if (withFlow) next.flow = [...(turn.flow ?? []), { kind: "tool", tool }];
  return next;
}

// What one event asks of the view besides the turn itself.
export type Folded = {
  turn: PageTurn;
  approval?: Omit<PendingApproval, "runId">;
  // The cloud conversation's id, from its `thread` event.
  thread?: string;
  // A `done` or an `error` closed the turn.
  ended?: boolean;
};

// One event of a `chat` run applied to the live turn. `elapsed` is the time since the send.
export function foldRunEvent(turn: PageTurn, event: StreamEvent, elapsed: number): Folded {
  const data = event.data ?? {};
  switch (event.event) {
    case "approvalRequired":
      return { turn, approval: { callId: text(data.callId), tool: text(data.tool), prompt: text(data.prompt) } };
    case "token":
      return { turn: appendText(turn, text(data.text)) };
    case "toolDone":
      return {
        turn: addTool(turn, { name: text(data.name), summary: text(data.summary), ok: data.ok !== false, sources: sourcesOf(data.sources) }, true),
      };
    case "error":
      return { turn: { ...turn, text: text(data.message), error: true }, ended: true };
    case "done": {
      const rate = typeof data.tokensPerSecond === "number" ? data.tokensPerSecond : null;
      return { turn: { ...turn, ms: elapsed, tokensPerSecond: rate }, ended: true };
    }
    default:
      // toolStart, and anything newer than this page.
      return { turn };
  }
}

// One event of a `cloud_chat` turn: text without a flow, tools the service names, proposals.
export function foldCloudEvent(turn: PageTurn, event: StreamEvent, elapsed: number): Folded {
  const data = event.data ?? {};
  switch (event.event) {
    case "thread":
      return { turn, thread: text(data.id) };
    case "token":
      return { turn: { ...turn, text: turn.text + text(data.text) } };
    case "toolDone":
      return { turn: addTool(turn, { name: text(data.name), summary: "checked", ok: true }, false) };
    case "proposal": {
      const proposal: Proposal = {
        kind: text(data.kind),
        title: typeof data.title === "string" ? data.title : null,
        target: typeof data.target === "string" ? data.target : null,
        reason: text(data.reason),
      };
      return { turn: { ...turn, proposals: [...(turn.proposals ?? []), proposal] } };
    }
    case "error":
      return { turn: { ...turn, text: text(data.message), error: true }, ended: true };
    case "done":
      return { turn: { ...turn, ms: elapsed }, ended: true };
    default:
      return { turn };
  }
}

// A steering text the founder added to the live run, shown in its place in the flow.
export function addSteer(turn: PageTurn, steer: string): PageTurn {
  return { ...turn, flow: [...(turn.flow ?? []), { kind: "steer", text: steer }] };
}

export function toStored(turn: PageTurn): StoredTurn {
  const tools = turn.tools ?? [];
  let toolsText: string | null = null;
  if (turn.flow && turn.flow.length > 0) toolsText = JSON.stringify({ trail: tools, flow: turn.flow });
  else if (tools.length > 0) toolsText = JSON.stringify(tools);
  return {
    role: turn.role,
    text: turn.text,
    model: turn.model ?? null,
    ms: turn.ms ?? null,
    tools: toolsText,
    proposals: turn.proposals && turn.proposals.length > 0 ? JSON.stringify(turn.proposals) : null,
    error: turn.error === true,
    stopped: turn.stopped === true,
  };
}

function parse(textValue: string | null): unknown {
  if (textValue === null) return undefined;
  try {
    return JSON.parse(textValue);
  } catch {
    return undefined;
  }
}

export function fromStored(stored: StoredTurn): PageTurn {
  const turn: PageTurn = { role: stored.role === "user" ? "user" : "assistant", text: stored.text ?? "" };
  const tools = parse(stored.tools);
  if (Array.isArray(tools)) {
    turn.tools = tools as TurnTool[];
  } else if (typeof tools === "object" && tools !== null) {
    const { trail, flow } = tools as { trail?: unknown; flow?: unknown };
    if (Array.isArray(trail) && trail.length > 0) turn.tools = trail as TurnTool[];
    if (Array.isArray(flow) && flow.length > 0) turn.flow = flow as FlowStep[];
  }
  if (stored.model !== null && stored.model !== undefined) turn.model = stored.model;
  if (stored.ms !== null && stored.ms !== undefined) turn.ms = stored.ms;
  const proposals = parse(stored.proposals);
  if (Array.isArray(proposals)) turn.proposals = proposals as Proposal[];
  if (stored.error) turn.error = true;
  if (stored.stopped) turn.stopped = true;
  return turn;
}

const kTitleLength = 72;

export function conversationTitle(turns: readonly PageTurn[]): string {
  const first = turns.find((t) => t.role === "user")?.text.trim() ?? "";
  if (first === "") return "New conversation";
  const line = first.split("\n").find((l) => l.trim() !== "") ?? first;
  // By code points, so a cut never splits a character in two.
  const chars = Array.from(line);
  if (chars.length <= kTitleLength) return line;
  return `${chars.slice(0, kTitleLength).join("").trimEnd()}…`;
}

function toolsNote(tools: readonly TurnTool[] | undefined): string {
  if (!tools || tools.length === 0) return "";
  const lines = tools.map((t) => (t.ok ? `- ${t.name}: ${t.summary}` : `- ${t.name} (failed): ${t.summary}`));
  return `[tools you used this turn:\n${lines.join("\n")}]`;
}

// The conversation as the model reads it: the agent's prompt, every earlier turn with a note of
// the tools it used, the founder's steering after the turn it steered, and the new text last.
export function historyMessages(prompt: string, earlier: readonly PageTurn[], newText: string): ChatMessage[] {
  const out: ChatMessage[] = [];
  if (prompt.trim() !== "") out.push({ role: "system", content: prompt.trim() });
  for (const turn of earlier) {
    const note = toolsNote(turn.tools);
    // A failed turn's sentence is the page's, not the model's: only what it did goes back.
    if (turn.error && note === "") continue;
    const content = turn.error ? note : [turn.text.trim(), note].filter((part) => part !== "").join("\n\n");
    if (content !== "") out.push({ role: turn.role, content });
    for (const step of turn.flow ?? []) if (step.kind === "steer") out.push({ role: "user", content: step.text });
  }
  out.push({ role: "user", content: newText });
  return out;
}

// What the harness says about a finished answer arrives as a tool step of its own: "check" when
// the model answered a question about the founder's things without looking, "steer" when a
// steering text came after the last round. Neither is work that led to the answer; each is a
// warning that belongs beside it.
const kAnswerMarks = new Set(["check", "steer"]);

export function isAnswerMark(step: FlowStep): step is { kind: "tool"; tool: TurnTool } {
  return step.kind === "tool" && !step.tool.ok && kAnswerMarks.has(step.tool.name) && (step.tool.sources ?? []).length === 0;
}

// A turn's steps: its flow, or its text as one step, split after the last tool step into the
// work that led to the answer and the answer itself, with the warnings about the answer apart.
export function splitSteps(turn: PageTurn): { work: FlowStep[]; message: FlowStep[]; marks: TurnTool[] } {
  const all: FlowStep[] = turn.flow && turn.flow.length > 0 ? turn.flow : [{ kind: "text", text: turn.text }];
  const marks: TurnTool[] = [];
  const steps: FlowStep[] = [];
  for (const step of all) {
    if (isAnswerMark(step)) marks.push(step.tool);
    else steps.push(step);
  }
  let last = -1;
  steps.forEach((step, i) => {
    if (step.kind === "tool") last = i;
  });
  return { work: steps.slice(0, last + 1), message: steps.slice(last + 1), marks };
}

// Command-line agents prefix the tools they call through the tool server ("mcp__kelm__read_mail").
export function toolBaseName(name: string): string {
  const at = name.lastIndexOf("__");
  return at >= 0 ? name.slice(at + 2) : name;
}

// Whether these events of a run wrote a document into the attached folder.
export function wroteDoc(events: StreamEvent[]): boolean {
  return events.some((e) => e.event === "toolDone" && toolBaseName(text(e.data?.name)) === "write_doc" && e.data?.ok !== false);
}

const kPhrases: Record<string, string> = {
  list_mail: "read your mail",
  read_mail: "read your mail",
  search_mail: "read your mail",
  list_chains: "read your mail",
  read_chain: "read your mail",
  history_with: "read your mail",
  list_events: "checked your calendar",
  now: "checked the date",
  list_tasks: "read your tasks",
  read_task: "read your tasks",
  create_task: "changed your tasks",
  update_task: "changed your tasks",
  list_people: "looked someone up",
  read_person: "looked someone up",
  read_brief: "read your brief",
  search_web: "searched the web",
  fetch_url: "read a web page",
  list_files: "read your folder",
  read_file: "read your folder",
  list_docs: "read your folder",
  read_doc: "read your folder",
  write_doc: "wrote a document",
  read_memory: "read memory",
  remember: "saved to memory",
  create_agent: "created an agent",
  delegate: "delegated to a helper",
  ask_claude: "asked Claude",
};

// "a", "a and b", "a, b and c".
export function joinPhrases(parts: readonly string[]): string {
  if (parts.length <= 1) return parts[0] ?? "";
  return `${parts.slice(0, -1).join(", ")} and ${parts[parts.length - 1]}`;
}

// The one line a finished turn's work folds into.
export function workSummary(work: readonly FlowStep[]): string {
  const phrases: string[] = [];
  for (const step of work) {
    if (step.kind !== "tool") continue;
    const name = toolBaseName(step.tool.name);
    const phrase = kPhrases[name] ?? `ran ${name}`;
    if (!phrases.includes(phrase)) phrases.push(phrase);
  }
  return phrases.length === 0 ? "No steps" : capitalise(joinPhrases(phrases));
}

// What the turn says about memory: a successful remember wins over a failed one.
export function memoryLine(tools: readonly TurnTool[] | undefined): string | null {
  const calls = (tools ?? []).filter((t) => toolBaseName(t.name) === "remember");
  if (calls.some((t) => t.ok)) return "Saved to your memory.";
  const failed = calls.find((t) => !t.ok);
  return failed ? `Not saved — ${failed.summary}` : null;
}

// Every source of the turn's tool calls, each once by kind and id (or label when it has no id).
export function readSources(tools: readonly TurnTool[] | undefined): Source[] {
  const seen = new Set<string>();
  const out: Source[] = [];
  for (const tool of tools ?? []) {
    for (const source of tool.sources ?? []) {
      const key = `${source.kind}\u0000${source.id !== "" ? source.id : source.label}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(source);
    }
  }
  return out;
}

const kKindNouns: Record<string, [string, string]> = {
  message: ["message", "messages"],
  chain: ["conversation", "conversations"],
  web: ["web page", "web pages"],
  file: ["file", "files"],
  memory: ["memory note", "memory notes"],
};

const kShortKinds: Record<string, string> = { message: "message", chain: "thread", web: "web", file: "file", memory: "memory" };

export function shortKind(kind: string): string {
  return kShortKinds[kind] ?? kind;
}

// "Kelm read 3 messages and 1 web page".
export function readHead(sources: readonly Source[]): string {
  const counts = new Map<string, number>();
  for (const s of sources) counts.set(s.kind, (counts.get(s.kind) ?? 0) + 1);
  const parts = [...counts].map(([kind, n]) => {
    const nouns = kKindNouns[kind];
    return `${n} ${nouns ? nouns[n === 1 ? 0 : 1] : kind}`;
  });
  return `Kelm read ${joinPhrases(parts)}`;
}

// A fresh run id: a random version-4 UUID, or where the web view offers none, a time and a
// random text.
export function newRunId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return `run-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}
