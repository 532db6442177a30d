// An in-memory back end for tests: it reads the invoke texts the bridge sends, answers them with
// the handlers a test registers, keeps the event listeners the page asked for, and sends channel
// messages and events the way the shell does.

import type { EventName, EventPayloads } from "../commands/generated";
import type { Transport } from "./wire";
import { receive, resetBridge, setTransport } from "./bridge";

export type MockCall = { id: number; cmd: string; args: Record<string, unknown> };
type Handler = (args: Record<string, unknown>, call: MockCall) => unknown;

export class MockBackend implements Transport {
  readonly kind = "mock" as const;
  readonly calls: MockCall[] = [];
  #handlers = new Map<string, Handler>();
  #listeners = new Map<number, string>();
  #nextEventId = 1;

  // Answers cmd with the handler's value; a handler that throws rejects the call with the thrown
  // value; a handler may return a promise. Calls without a handler wait until answered by hand.
  on(cmd: string, handler: Handler): this {
    this.#handlers.set(cmd, handler);
    return this;
  }

  send(text: string): void {
    const message = JSON.parse(text) as MockCall & { t: string };
    const call = { id: message.id, cmd: message.cmd, args: message.args };
    this.calls.push(call);
    if (call.cmd === "plugin:event|listen") {
      const eventId = this.#nextEventId++;
      this.#listeners.set(eventId, String(call.args.event));
      this.answer(call.id, eventId);
      return;
    }
    if (call.cmd === "plugin:event|unlisten") {
      this.#listeners.delete(Number(call.args.eventId));
      this.answer(call.id, null);
      return;
    }
    const handler = this.#handlers.get(call.cmd);
    if (!handler) return;
    queueMicrotask(() => {
      let value: unknown;
      try {
        value = handler(call.args, call);
      } catch (error) {
        this.fail(call.id, error);
        return;
      }
      Promise.resolve(value).then(
        (v) => this.answer(call.id, v),
        (e) => this.fail(call.id, e),
      );
    });
  }

  answer(id: number, value: unknown): void {
    queueMicrotask(() => receive({ t: "result", id, ok: true, value }));
  }

  fail(id: number, error: unknown): void {
    queueMicrotask(() => receive({ t: "result", id, ok: false, error }));
  }

  callsOf(cmd: string): MockCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listenerCount(event: string): number {
    return [...this.#listeners.values()].filter((name) => name === event).length;
  }

  // Sends the event once to the page when the page listens to it, as the shell does.
  emit<N extends EventName>(event: N, payload: EventPayloads[N]): void {
    if (this.listenerCount(event) === 0) return;
    receive({ t: "event", name: event, eventId: this.#nextEventId++, payload });
  }

  chan(ch: number, index: number, data: unknown): void {
    receive({ t: "chan", ch, index, data });
  }

  chanEnd(ch: number, index: number): void {
    receive({ t: "chan", ch, index, end: true });
  }
}

// A fresh bridge over a fresh mock back end.
export function installMock(): MockBackend {
  resetBridge();
  const backend = new MockBackend();
  setTransport(backend);
  return backend;
}
