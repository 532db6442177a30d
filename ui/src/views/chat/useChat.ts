// What the chat view does with its agent's conversation: sending a text (to the local index
// first for the chief of staff, then to a model or to the account's assistant), folding the
// run's events into the live turn as they stream, steering and stopping the run, answering a
// delegation, and keeping the conversation stored between turns.
//
// One turn is in progress at a time. The run's events are gathered as they arrive and drawn at
// most once a frame, so a fast stream costs one redraw per frame, not one per piece. Events after
// a stop, of a turn that is no longer the live one, or after the view went away are dropped.

import type { RefObject } from "react";
import { useCallback, useEffect, useRef, useState } from "react";
import type { Route, WorkspaceStatus } from "../../commands/generated";
import type { PageAgent } from "../../lib/agents";
import { errorText } from "../../lib/errors";
import type { Health } from "../../lib/useCommand";
import { useCommand } from "../../lib/useCommand";
import { useShown } from "../../lib/useShown";
import type { ChatThread, LocalAnswer } from "./commands";
import {
  cancelRun,
  forgetThread,
  localAnswer,
  readThreads,
  readTurns,
  resolveApproval,
  runChat,
  runCloudChat,
  saveThread,
  steerRun,
} from "./commands";
import type { ConversationStore } from "./conversations";
import { useConversation } from "./conversations";
import type { Destination } from "./destination";
import { destination, isChiefOfStaff } from "./destination";
import type { PageTurn, PendingApproval, StreamEvent } from "./turns";
import { addSteer, conversationTitle, foldCloudEvent, foldRunEvent, fromStored, historyMessages, newRunId, toStored, wroteDoc } from "./turns";

export type ChatInputs = {
  agent: PageAgent;
  localModels: string[];
  selectedModel: string | null;
  chatRoute: Route;
  // The chat action's model when its route is not local.
  chatModel: string | null;
  // Conversations are stored and listed under this account; none without one.
  account: string | null;
  health: Health;
  // Whether the local model server is installed on this computer; null while not known.
  ollamaInstalled?: boolean | null;
  // Whether this build can install it; false offers only the way by hand.
  ollamaCanInstall?: boolean;
  // Bumped by the page shell when the composer should take the focus.
  focusSignal: number;
  folder: WorkspaceStatus | null;
  // Serve mode: the page is in a browser that cannot show the computer's folders.
  serve?: boolean;
  // Called after the agent wrote into the attached folder, so its counts are read again.
  folderWritten: () => void;
  conversations: ConversationStore;
  openAgents: () => void;
  toCloud: boolean;
  couldCloud: boolean;
  signIn: (() => void) | null;
  localOnly: boolean;
};

// How long the local index may take before the question goes to the model.
export const kLocalAnswerWait = 1500;
// A stop pressed sooner than this after the send is taken for a double press and does nothing.
export const kStopAfter = 600;
// How many more stored conversations each "Show older conversations" lists.
export const kThreadPage = 50;

type Live = { generation: number; runId: string | null; route: Route; sentAt: number; cloud: boolean };
type Queued = { event: StreamEvent; at: number };

// The local index's answer, or null when it has none, fails or takes too long.
function raceLocalAnswer(text: string): Promise<LocalAnswer | null> {
  return new Promise((resolve) => {
    const timer = window.setTimeout(() => resolve(null), kLocalAnswerWait);
    localAnswer(text).then(
      (answer) => {
        window.clearTimeout(timer);
        resolve(answer ?? null);
      },
      () => {
        window.clearTimeout(timer);
        resolve(null);
      },
    );
  });
}

function cloudFailure(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "Kelm could not answer.";
}

function replaceLast(turns: PageTurn[], update: (turn: PageTurn) => PageTurn): PageTurn[] {
  const last = turns[turns.length - 1];
  if (!last || last.role !== "assistant") return turns;
  return [...turns.slice(0, -1), update(last)];
}

export function useChat(p: ChatInputs, composer: RefObject<HTMLTextAreaElement | null>) {
  const { agent, conversations: store, account } = p;
  const agentId = agent.id;
  const conversation = useConversation(store, agentId);
  const shown = useShown();
  const [text, setText] = useState("");
  const [busy, setBusyState] = useState(false);
  const [approval, setApprovalState] = useState<PendingApproval | null>(null);
  const [routeOverride, setRouteOverride] = useState<Route | null>(null);
  const [modelOverride, setModelOverride] = useState<string | null>(null);

  const busyRef = useRef(false);
  const approvalRef = useRef<PendingApproval | null>(null);
  const live = useRef<Live | null>(null);
  const generation = useRef(0);
  const stopped = useRef(false);
  const localInFlight = useRef(false);
  // The account assistant's id for this conversation, from its first turn's `thread` event.
  const cloudThread = useRef<string | null>(null);
  const queue = useRef<Queued[]>([]);
  const scheduled = useRef<{ frame: number | null; timer: number | null }>({ frame: null, timer: null });

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const setApproval = (value: PendingApproval | null) => {
    approvalRef.current = value;
    setApprovalState(value);
  };

  const dest: Destination = destination({
    routeOverride,
    modelOverride,
    agent,
    toCloud: p.toCloud,
    chatRoute: p.chatRoute,
    chatModel: p.chatModel,
    selectedLocal: p.selectedModel,
    localOnly: p.localOnly,
  });
  const latest = useRef({ p, dest });
  latest.current = { p, dest };

  const focusComposer = useCallback(() => composer.current?.focus(), [composer]);

  const finish = useCallback(
    (focus: boolean) => {
      live.current = null;
      setApproval(null);
      setBusy(false);
      if (focus) focusComposer();
    },
    [focusComposer],
  );

  const flush = useCallback(() => {
    const handle = scheduled.current;
    if (handle.frame !== null) cancelAnimationFrame(handle.frame);
    if (handle.timer !== null) window.clearTimeout(handle.timer);
    scheduled.current = { frame: null, timer: null };
    const events = queue.current;
    queue.current = [];
    const run = live.current;
    if (!run || events.length === 0 || !shown.current) return;
    let asked: Omit<PendingApproval, "runId"> | null = null;
    let thread: string | null = null;
    let ended = false;
    const fold = run.cloud ? foldCloudEvent : foldRunEvent;
    store.setTurns(agentId, (turns) =>
      replaceLast(turns, (turn) => {
        let next = turn;
        for (const { event, at } of events) {
          if (ended) break;
          const folded = fold(next, event, Math.round(at - run.sentAt));
          next = folded.turn;
          if (folded.approval) asked = folded.approval;
          if (folded.thread !== undefined) thread = folded.thread;
          if (folded.ended) ended = true;
        }
        return next;
      }),
    );
    if (thread !== null) cloudThread.current = thread;
    if (!run.cloud && wroteDoc(events.map((e) => e.event))) latest.current.p.folderWritten();
    if (asked !== null && run.runId !== null) setApproval({ runId: run.runId, ...(asked as Omit<PendingApproval, "runId">) });
    if (ended) finish(!run.cloud);
  }, [store, agentId, shown, finish]);

  const receive = useCallback(
    (mine: number, event: StreamEvent) => {
      if (!shown.current || mine !== generation.current || stopped.current) return;
      queue.current.push({ event, at: Date.now() });
      const handle = scheduled.current;
      if (handle.frame !== null || handle.timer !== null) return;
      // A frame when the page is drawn; the timer when frames are held back (a hidden page).
      handle.frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(flush) : null;
      handle.timer = window.setTimeout(flush, 100);
    },
    [flush, shown],
  );

  useEffect(
    () => () => {
      const handle = scheduled.current;
      if (handle.frame !== null) cancelAnimationFrame(handle.frame);
      if (handle.timer !== null) window.clearTimeout(handle.timer);
    },
    [],
  );

  // The call settled: whatever its channel carried is drawn first. A turn the back end ended
  // without a closing event ends here too, so the view never waits for one that will not come.
  const settled = useCallback(
    (mine: number) => {
      if (!shown.current || mine !== generation.current) return;
      flush();
      if (live.current?.generation === mine) finish(!live.current.cloud);
    },
    [flush, finish, shown],
  );

  const rejected = useCallback(
    (mine: number, sentence: string) => {
      if (!shown.current || mine !== generation.current || stopped.current) return;
      flush();
      if (live.current?.generation !== mine) return;
      const cloud = live.current.cloud;
      store.setTurns(agentId, (turns) => replaceLast(turns, (turn) => ({ ...turn, text: sentence, error: true })));
      finish(!cloud);
    },
    [flush, finish, store, agentId, shown],
  );

  const startTurn = (question: string, route: Route, model: string | null, cloud: boolean) => {
    stopped.current = false;
    const mine = ++generation.current;
    const runId = cloud ? null : newRunId();
    const sentAt = Date.now();
    live.current = { generation: mine, runId, route, sentAt, cloud };
    setText("");
    // Busy before the turns change, so the conversation is never saved with the empty reply.
    setBusy(true);
    const reply: PageTurn = { role: "assistant", text: "", model: cloud ? "kelm" : (model ?? (route === "claude" ? "claude" : null)), startedAt: sentAt };
    const earlier = store.get(agentId).turns;
    store.setTurns(agentId, (turns) => [...turns, { role: "user", text: question }, reply]);
    return { mine, runId: runId ?? "", earlier };
  };

  const cloudTurn = (question: string) => {
    const { mine } = startTurn(question, "kelm", null, true);
    runCloudChat(question, cloudThread.current, (event) => receive(mine, event)).then(
      () => settled(mine),
      (error: unknown) => rejected(mine, cloudFailure(error)),
    );
  };

  const modelTurn = (question: string) => {
    const { p: now, dest: d } = latest.current;
    if (d.route === "kelm") {
      cloudTurn(question);
      return;
    }
    if (d.route === "local" && d.model === null) return;
    const { mine, runId, earlier } = startTurn(question, d.route, d.model, false);
    runChat(
      {
        model: d.route === "local" ? (d.model ?? "") : (now.selectedModel ?? ""),
        route: d.route,
        messages: historyMessages(now.agent.prompt, earlier, question),
        workspace: now.folder?.path ?? null,
        claudeModel: d.route === "claude" ? d.model : null,
        providerModel: d.route === "claude" || d.route === "openai" ? d.model : null,
        agent: now.agent.registry ? now.agent.id : null,
        runId,
      },
      (event) => receive(mine, event),
    ).then(
      () => settled(mine),
      (error: unknown) => rejected(mine, errorText(error)),
    );
  };

  // Text typed while a local run is live goes to that run; on other routes it waits.
  const steer = (addition: string) => {
    const run = live.current;
    if (!run || run.cloud || run.route !== "local" || run.runId === null) return;
    steerRun(run.runId, addition).catch(() => {});
    setText("");
    flush();
    store.setTurns(agentId, (turns) => replaceLast(turns, (turn) => addSteer(turn, addition)));
  };

  // Why no model can take a question now, or null when one can: a local server that is down, or no
  // local model to run. The index still answers what it can without one.
  const noModelReason = (): string | null => {
    const { p: now, dest: d } = latest.current;
    if (d.route === "kelm") return null;
    if (d.route === "local" && now.health === "down")
      return "Kelm could not answer this from your mail index alone, and the model that would cannot be reached: Ollama isn't running. Start it, or install it from Set up, and ask again.";
    if (d.route === "local" && d.model === null) return "Kelm could not answer this from your mail index alone, and there is no model on this computer to answer it. Download one from Set up, or choose another in Integrations › AI, and ask again.";
    return null;
  };

  const send = async (raw: string, skipLocal = false) => {
    const question = raw.trim();
    if (question === "") return;
    if (busyRef.current) {
      if (!skipLocal) steer(question);
      return;
    }
    if (isChiefOfStaff(latest.current.p.agent) && !skipLocal) {
      if (localInFlight.current) return;
      localInFlight.current = true;
      const started = performance.now();
      const answer = await raceLocalAnswer(question);
      localInFlight.current = false;
      if (!shown.current || busyRef.current) return;
      if (answer) {
        setText("");
        const took = Math.round(performance.now() - started);
        store.setTurns(agentId, (turns) => [
          ...turns,
          { role: "user", text: question },
          {
            role: "assistant",
            text: answer.text,
            model: "index",
            ms: took,
            tools: [{ name: `index.${answer.kind}`, summary: answer.summary, ok: true, sources: answer.sources ?? [] }],
          },
        ]);
        return;
      }
    }
    const refusal = noModelReason();
    if (refusal !== null) {
      setText("");
      store.setTurns(agentId, (turns) => [...turns, { role: "user", text: question }, { role: "assistant", text: refusal, error: true }]);
      return;
    }
    modelTurn(question);
  };

  // The "Ask" under a local answer: the same question to the model, without the local attempt.
  // Stable, so the turns already drawn are not drawn again as a reply streams.
  const sendNow = useRef(send);
  sendNow.current = send;
  const askModel = useCallback((question: string) => {
    void sendNow.current(question, true);
  }, []);

  const stop = () => {
    const run = live.current;
    if (!busyRef.current || !run || Date.now() - run.sentAt < kStopAfter) return;
    flush();
    stopped.current = true;
    if (run.runId !== null) cancelRun(run.runId).catch(() => {});
    const pending = approvalRef.current;
    if (pending) resolveApproval(pending.runId, pending.callId, false).catch(() => {});
    live.current = null;
    setApproval(null);
    setBusy(false);
    store.setTurns(agentId, (turns) => replaceLast(turns, (turn) => ({ ...turn, stopped: true })));
    focusComposer();
  };

  const answerApproval = (approved: boolean) => {
    const pending = approvalRef.current;
    if (!pending) return;
    resolveApproval(pending.runId, pending.callId, approved).catch(() => {});
    setApproval(null);
  };

  // Stored conversations: listed per account and agent, read again after each save or forget. A
  // founder who has talked for years has thousands: the list holds the newest pages the founder
  // asked to see, and one more conversation than it shows tells whether older ones are left.
  const listedFor = `${account ?? ""}\u0000${agentId}`;
  const [pages, setPages] = useState({ of: listedFor, count: 1 });
  const shownThreads = (pages.of === listedFor ? pages.count : 1) * kThreadPage;
  const threads = useCommand(account !== null ? () => readThreads(account, agentId, shownThreads + 1) : null, [account, agentId, shownThreads]);
  const { reload: reloadThreads } = threads;
  const listed = threads.error ? [] : (threads.data ?? []);
  const showOlder = () => setPages({ of: listedFor, count: shownThreads / kThreadPage + 1 });

  // Saved between turns only, never empty: a cleared conversation keeps what was stored.
  useEffect(() => {
    if (busy || account === null || conversation.turns.length === 0) return;
    const thread: ChatThread = {
      id: conversation.id,
      account,
      agentId,
      title: conversationTitle(conversation.turns),
      createdAt: conversation.startedAt,
      updatedAt: conversation.startedAt,
      turns: 0,
    };
    saveThread(thread, conversation.turns.map(toStored)).then(reloadThreads, () => {});
  }, [busy, account, agentId, conversation, reloadThreads]);

  const startNew = () => {
    cloudThread.current = null;
    store.startNew(agentId);
  };

  const open = (thread: ChatThread) => {
    readTurns(thread.id).then(
      (stored) => {
        if (!shown.current) return;
        cloudThread.current = null;
        store.open(agentId, { id: thread.id, startedAt: thread.createdAt, turns: stored.map(fromStored) });
      },
      () => {},
    );
  };

  const forget = async (thread: ChatThread) => {
    await forgetThread(thread.id);
    if (!shown.current) return;
    if (store.get(agentId).id === thread.id) startNew();
    reloadThreads();
  };

  const clear = () => store.setTurns(agentId, () => []);

  const pickDestination = (route: Route, model: string | null) => {
    setRouteOverride(route);
    setModelOverride(model);
  };
  const resetDestination = () => {
    setRouteOverride(null);
    setModelOverride(null);
  };

  return {
    conversation,
    text,
    setText,
    busy,
    approval,
    dest,
    routeOverride,
    liveStartedAt: busy ? (live.current?.sentAt ?? null) : null,
    threads: listed.slice(0, shownThreads),
    olderThreads: listed.length > shownThreads,
    showOlder,
    send,
    askModel,
    stop,
    answerApproval,
    startNew,
    open,
    forget,
    clear,
    pickModel: setModelOverride,
    pickDestination,
    resetDestination,
  };
}

export type ChatState = ReturnType<typeof useChat>;
