// The open conversation of each agent, kept for as long as the page lives (the chat view keeps
// its store through the shell). The chat view watches only its own agent's: a streaming reply
// redraws the view, not the shell.

import { useCallback, useSyncExternalStore } from "react";
import type { PageTurn } from "./turns";

export type Conversation = {
  id: string;
  // RFC 3339, the instant the conversation began.
  startedAt: string;
  turns: PageTurn[];
};

export function newConversation(now: Date = new Date()): Conversation {
  return { id: crypto.randomUUID(), startedAt: now.toISOString(), turns: [] };
}

export class ConversationStore {
  #byAgent = new Map<string, Conversation>();
  #watchers = new Set<() => void>();

  // The agent's conversation; an agent seen for the first time gets a new empty one.
  get(agentId: string): Conversation {
    let conversation = this.#byAgent.get(agentId);
    if (!conversation) {
      conversation = newConversation();
      this.#byAgent.set(agentId, conversation);
    }
    return conversation;
  }

  setTurns(agentId: string, update: (turns: PageTurn[]) => PageTurn[]): void {
    const current = this.get(agentId);
    const turns = update(current.turns);
    if (turns === current.turns) return;
    this.#put(agentId, { ...current, turns });
  }

  startNew(agentId: string): void {
    this.#put(agentId, newConversation());
  }

  open(agentId: string, conversation: Conversation): void {
    this.#put(agentId, conversation);
  }

  // A retired agent's conversation goes with it.
  drop(agentId: string): void {
    if (this.#byAgent.delete(agentId)) this.#notify();
  }

  subscribe(watcher: () => void): () => void {
    this.#watchers.add(watcher);
    return () => this.#watchers.delete(watcher);
  }

  #put(agentId: string, conversation: Conversation): void {
    this.#byAgent.set(agentId, conversation);
    this.#notify();
  }

  #notify(): void {
    for (const watcher of [...this.#watchers]) watcher();
  }
}

export function useConversation(store: ConversationStore, agentId: string): Conversation {
  const subscribe = useCallback((watcher: () => void) => store.subscribe(watcher), [store]);
  const read = useCallback(() => store.get(agentId), [store, agentId]);
  return useSyncExternalStore(subscribe, read, read);
}
