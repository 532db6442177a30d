// The commands the chat view calls: one wrapper each, a fresh argument object with camelCase
// keys, the promise of invoke returned unchanged.

import { Channel, invoke } from "../../bridge/bridge";
import type { ChatMessage, ChatThread, CloudEvent, LocalAnswer, Route } from "../../commands/generated";
import type { StoredTurn, StreamEvent } from "./turns";

export type { ChatThread, LocalAnswer };

// The newest `limit` conversations with the agent.
export const readThreads = (account: string, agentId: string, limit: number) => invoke("chat_threads", { account, agentId, limit });

export const readTurns = (threadId: string) => invoke("chat_turns", { threadId });

export const saveThread = (thread: ChatThread, turns: StoredTurn[]) => invoke("chat_save", { thread, turns });

export const forgetThread = (threadId: string) => invoke("chat_delete", { threadId });

export const localAnswer = (text: string) => invoke("chat_local_answer", { text });

export type ChatCall = {
  model: string;
  route: Route;
  messages: ChatMessage[];
  workspace: string | null;
  claudeModel: string | null;
  providerModel: string | null;
  agent: string | null;
  runId: string;
};

export const runChat = (call: ChatCall, onEvent: (event: StreamEvent) => void) =>
  invoke("chat", { ...call, surface: "interactive", onEvent: new Channel<StreamEvent>(onEvent) });

// The service's events carry data of its own making; the chat view reads it as a run's event.
export const runCloudChat = (message: string, threadId: string | null, onEvent: (event: StreamEvent) => void) =>
  invoke("cloud_chat", { message, threadId, onEvent: new Channel<CloudEvent>((event) => onEvent(event as StreamEvent)) });

export const steerRun = (runId: string, text: string) => invoke("steer_run", { runId, text });

export const resolveApproval = (runId: string, callId: string, approved: boolean) =>
  invoke("resolve_approval", { runId, callId, approved });

export const cancelRun = (runId: string) => invoke("cancel_run", { runId });
