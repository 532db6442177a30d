// The commands the chat view calls: one wrapper each, a fresh argument object with camelCase
// keys, the promise of invoke returned unchanged.

import { Channel, invoke } from "../../bridge/bridge";
import type { ChatThread, LocalAnswer } from "../../commands/generated";
import type { Route } from "../../commands/shell";
import type { ChatMessage, StoredTurn, StreamEvent } from "./turns";

export type { ChatThread, LocalAnswer };

export const readThreads = (account: string, agentId: string) => invoke("chat_threads", { account, agentId });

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

export const runCloudChat = (message: string, threadId: string | null, onEvent: (event: StreamEvent) => void) =>
  invoke("cloud_chat", { message, threadId, onEvent: new Channel<StreamEvent>(onEvent) });

export const steerRun = (runId: string, text: string) => invoke("steer_run", { runId, text });

export const resolveApproval = (runId: string, callId: string, approved: boolean) =>
  invoke("resolve_approval", { runId, callId, approved });

export const cancelRun = (runId: string) => invoke("cancel_run", { runId });
