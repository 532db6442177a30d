import { afterEach, describe, expect, it, vi } from "vitest";
import {
  Channel,
  currentConnection,
  detectTransport,
  invoke,
  listen,
  messageDocumentUrl,
  openDialog,
  receive,
  setTransport,
  tokenFromFragment,
} from "./bridge";
import { errorText, normalise } from "../lib/errors";
import { installMock } from "./mock";

afterEach(() => {
  setTransport(null);
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("invoke", () => {
  it("sends the wire message and resolves with the answer's value", async () => {
    const backend = installMock();
    backend.on("ledger_counts", (args) => ({ suggestedMine: args.account === "acc" ? 4 : 0 }));
    await expect(invoke("ledger_counts", { account: "acc" })).resolves.toEqual({ suggestedMine: 4 });
    expect(backend.calls[0]).toMatchObject({ cmd: "ledger_counts", args: { account: "acc" } });
  });

  it("rejects with the back end's error value unchanged", async () => {
    const backend = installMock();
    backend.on("sign_in", () => {
      throw "the browser could not be opened";
    });
    backend.on("emails", () => {
      throw { kind: "NotSignedIn", message: "Sign in to Kelm first." };
    });
    await expect(invoke("sign_in")).rejects.toBe("the browser could not be opened");
    await expect(invoke("emails", { cursor: null, limit: 40 })).rejects.toEqual({
      kind: "NotSignedIn",
      message: "Sign in to Kelm first.",
    });
  });

  it("hands on a failure's kind with its sentence unchanged, whatever the sentence says", async () => {
    const backend = installMock();
    const cases = [
      { error: "the mail host kept the door shut", kind: "ConnectTimeout", want: { kind: "ConnectTimeout", message: "the mail host kept the door shut" } },
      { error: "the server's papers were not in order", kind: "Tls", want: { kind: "Tls", message: "the server's papers were not in order" } },
      { error: "the vault stayed closed", kind: "Keyring", want: { kind: "Keyring", message: "the vault stayed closed" } },
      // The words of a kind without one stay a bare sentence.
      { error: "could not connect to imap.example.org in time", kind: undefined, want: "could not connect to imap.example.org in time" },
      { error: { kind: "NotSignedIn", message: "Sign in again." }, kind: undefined, want: { kind: "NotSignedIn", message: "Sign in again." } },
    ];
    for (const c of cases) {
      const asked = invoke("mail_sync_local", {});
      const call = backend.calls[backend.calls.length - 1]!;
      receive({ t: "result", id: call.id, ok: false, error: c.error, ...(c.kind ? { kind: c.kind } : {}) });
      const rejection: unknown = await asked.then(
        () => null,
        (e: unknown) => e,
      );
      expect(rejection).toEqual(c.want);
      expect(normalise(rejection)).toEqual(typeof c.want === "string" ? { kind: "Other", message: c.want } : c.want);
      expect(errorText(rejection)).toBe(typeof c.error === "string" ? c.error : c.error.message);
    }
  });

  it("matches answers to calls by id when they come back out of order", async () => {
    const backend = installMock();
    const first = invoke("gap_count");
    const second = invoke("weather");
    const [a, b] = backend.calls;
    backend.answer(b!.id, { state: "rain", place: "Lisbon" });
    backend.answer(a!.id, 3);
    await expect(first).resolves.toBe(3);
    await expect(second).resolves.toEqual({ state: "rain", place: "Lisbon" });
  });

  it("rejects a call whose text holds half of a character, and sends nothing the back end cannot read", async () => {
    const backend = installMock();
    backend.on("chat_save", () => null);
    // A title cut after eight UTF-16 units, inside the emoji that follows "Budget ".
    const cut = "Budget \u{1F4B0} plan".slice(0, 8);
    await expect(invoke("chat_save", { id: "c1", title: cut, turns: [] } as never)).rejects.toBe(
      "The arguments of chat_save cannot be sent: a text in them holds half of a character (as text cut inside an emoji does)",
    );
    await expect(invoke("chat_save", { ["key" + cut]: 1 } as never)).rejects.toMatch(/half of a character/);
    expect(backend.calls).toEqual([]);
    // A whole emoji goes through.
    await expect(invoke("chat_save", { id: "c1", title: "Budget \u{1F4B0}", turns: [] } as never)).resolves.toBeNull();
  });

  it("sends a channel argument as its id", async () => {
    const backend = installMock();
    const channel = new Channel(() => {});
    void invoke("update_install", { progress: channel });
    expect(backend.calls[0]!.args).toEqual({ progress: { $channel: channel.id } });
  });
});

describe("Channel", () => {
  it("hands messages 0, 2, 1, end(3) over as 0, 1, 2 and nothing after the end", async () => {
    const backend = installMock();
    const seen: unknown[] = [];
    const channel = new Channel<string>((m) => seen.push(m));
    void invoke("index_sync", { full: false, onEvent: channel });
    backend.chan(channel.id, 0, "a");
    backend.chan(channel.id, 2, "c");
    expect(seen).toEqual(["a"]);
    backend.chan(channel.id, 1, "b");
    backend.chanEnd(channel.id, 3);
    backend.chan(channel.id, 3, "late");
    expect(seen).toEqual(["a", "b", "c"]);
    expect(channel.released).toBe(true);
  });

  it("waits for missing messages after an early end mark, then releases", () => {
    installMock();
    const seen: number[] = [];
    const channel = new Channel<number>((m) => seen.push(m));
    backendChan(channel.id, 1, 11);
    backendEnd(channel.id, 2);
    expect(channel.released).toBe(false);
    backendChan(channel.id, 1, 99);
    backendChan(channel.id, 0, 10);
    expect(seen).toEqual([10, 11]);
    expect(channel.released).toBe(true);
  });

  it("delivers a repeated index once", () => {
    installMock();
    const seen: number[] = [];
    const channel = new Channel<number>((m) => seen.push(m));
    backendChan(channel.id, 0, 1);
    backendChan(channel.id, 0, 1);
    backendChan(channel.id, 1, 2);
    expect(seen).toEqual([1, 2]);
  });

  it("is released when the call carrying it fails", async () => {
    const backend = installMock();
    backend.on("mail_sync_local", () => {
      throw "a sync is already running";
    });
    const seen: unknown[] = [];
    const channel = new Channel((m) => seen.push(m));
    await expect(invoke("mail_sync_local", { onEvent: channel })).rejects.toBe("a sync is already running");
    backendChan(channel.id, 0, "x");
    expect(channel.released).toBe(true);
    expect(seen).toEqual([]);
  });
});

function backendChan(ch: number, index: number, data: unknown) {
  receive({ t: "chan", ch, index, data });
}
function backendEnd(ch: number, index: number) {
  receive({ t: "chan", ch, index, end: true });
}

describe("listen", () => {
  // These lines are checked by tsc (the page's build fails on them): an event name the back end
  // does not declare, and a handler that takes another payload than the declared one.
  function neverCalled() {
    // @ts-expect-error "kelm://pass-rann" is not an event of the back end
    void listen("kelm://pass-rann", () => {});
    // @ts-expect-error the payload of "kelm://pass-ran" is the list of passes, not a number
    void listen("kelm://pass-ran", (e: { payload: number }) => e.payload);
  }

  it("takes only the back end's event names and payloads", async () => {
    const backend = installMock();
    const seen: string[][] = [];
    await listen("kelm://pass-ran", (e) => seen.push(e.payload));
    backend.emit("kelm://pass-ran", ["mail", "triage"]);
    expect(seen).toEqual([["mail", "triage"]]);
    expect(neverCalled).toBeTypeOf("function");
  });

  it("registers with the shell, hands over events, and unlistens once", async () => {
    const backend = installMock();
    const seen: unknown[] = [];
    const unlisten = await listen("kelm://signed-in", (e) => seen.push(e.payload));
    const registration = backend.callsOf("plugin:event|listen")[0]!;
    expect(registration.args).toMatchObject({ event: "kelm://signed-in", target: { kind: "Any" } });
    expect(typeof registration.args.handler).toBe("number");
    backend.emit("kelm://signed-in", { ok: true });
    backend.emit("kelm://pass-ran", ["mail"]);
    expect(seen).toEqual([{ ok: true }]);

    unlisten();
    unlisten();
    receive({ t: "event", name: "kelm://signed-in", eventId: 9, payload: { ok: false } });
    expect(seen).toEqual([{ ok: true }]);
    await flush();
    const unlistens = backend.callsOf("plugin:event|unlisten");
    expect(unlistens).toHaveLength(1);
    expect(unlistens[0]!.args).toEqual({ event: "kelm://signed-in", eventId: 1 });
    expect(backend.listenerCount("kelm://signed-in")).toBe(0);
  });

  it("keeps other listeners of the same event", async () => {
    const backend = installMock();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen("kelm://quest", (e) => a.push(e.payload));
    await listen("kelm://quest", (e) => b.push(e.payload));
    stopA();
    receive({ t: "event", name: "kelm://quest", eventId: 3, payload: 1 });
    expect(a).toEqual([]);
    expect(b).toEqual([1]);
    expect(backend.listenerCount("kelm://quest")).toBe(1);
  });
});

describe("openDialog", () => {
  it("passes frozen options and answers the path or null", async () => {
    const backend = installMock();
    let frozen = false;
    backend.on("plugin:dialog|open", (args) => {
      frozen = true;
      return (args.options as { directory: boolean }).directory ? "/home/f/notes" : null;
    });
    await expect(openDialog({ directory: true, multiple: false, title: "Attach a folder" })).resolves.toBe(
      "/home/f/notes",
    );
    await expect(openDialog({ multiple: false, directory: false })).resolves.toBeNull();
    expect(frozen).toBe(true);
    expect(backend.calls[0]!.args).toEqual({
      options: { directory: true, multiple: false, title: "Attach a folder" },
    });
  });
});

describe("transport selection", () => {
  function fakeWindow(parts: Record<string, unknown>): Window {
    return { location: { hash: "", host: "127.0.0.1:4100", protocol: "http:" }, ...parts } as unknown as Window;
  }

  it("prefers the WebKit message handler and answers through the global receive function", async () => {
    const posted: string[] = [];
    const w = fakeWindow({ webkit: { messageHandlers: { kelm: { postMessage: (m: string) => posted.push(m) } } } });
    const t = detectTransport(w);
    expect(t.kind).toBe("webkit");
    setTransport(t);
    const answer = invoke("gap_count");
    const sent = JSON.parse(posted[0]!);
    expect(sent).toEqual({ t: "invoke", id: sent.id, cmd: "gap_count", args: {} });
    (w as unknown as { __kelm_receive: (m: unknown) => void }).__kelm_receive({
      t: "result",
      id: sent.id,
      ok: true,
      value: 2,
    });
    await expect(answer).resolves.toBe(2);
  });

  it("connects to /ipc with the fragment's token in serve mode and queues calls until open", async () => {
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      readonly OPEN = 1;
      readyState = 0;
      sent: string[] = [];
      onopen: (() => void) | null = null;
      onmessage: ((e: { data: string }) => void) | null = null;
      onclose: (() => void) | null = null;
      constructor(readonly url: string) {
        sockets.push(this);
      }
      send(text: string) {
        this.sent.push(text);
      }
    }
    const w = fakeWindow({
      location: { hash: "#token=ab12", host: "127.0.0.1:4100", protocol: "http:" },
      WebSocket: FakeSocket,
    });
    const t = detectTransport(w);
    expect(t.kind).toBe("websocket");
    expect(sockets[0]!.url).toBe("ws://127.0.0.1:4100/ipc?token=ab12");
    setTransport(t);
    const answer = invoke("weather");
    const lost = invoke("session");
    expect(sockets[0]!.sent).toEqual([]);
    sockets[0]!.readyState = 1;
    sockets[0]!.onopen!();
    expect(sockets[0]!.sent).toHaveLength(2);
    const id = JSON.parse(sockets[0]!.sent[0]!).id;
    sockets[0]!.onmessage!({ data: JSON.stringify({ t: "result", id, ok: true, value: { state: "snow" } }) });
    await expect(answer).resolves.toEqual({ state: "snow" });
    sockets[0]!.onclose!();
    await expect(lost).rejects.toBe("The connection to Kelm closed. Reload the page to connect again.");
    await expect(invoke("weather")).rejects.toBe("The connection to Kelm closed. Reload the page to connect again.");
  });

  it("rejects a call over the socket whose text holds half of a character anywhere, and settles one the back end refuses", async () => {
    const sent: string[] = [];
    let socket: { onmessage: ((e: { data: string }) => void) | null; onopen: (() => void) | null } | null = null;
    class Socket {
      readonly OPEN = 1;
      readyState = 1;
      onopen: (() => void) | null = null;
      onmessage: ((e: { data: string }) => void) | null = null;
      onclose: (() => void) | null = null;
      constructor() {
        socket = this;
      }
      send(text: string) {
        sent.push(text);
      }
    }
    setTransport(
      detectTransport(fakeWindow({ location: { hash: "#token=ab12", host: "127.0.0.1:4100", protocol: "http:" }, WebSocket: Socket })),
    );
    socket!.onopen!();
    const half = "\u{1F4B0}".slice(0, 1);
    const broken = [
      { turns: [{ role: "user", text: `Budget ${half}` }] },
      { thread: { id: "c1", nested: { [`key${half}`]: 1 } } },
      { title: "\u{1F4B0}".slice(1) },
    ];
    for (const args of broken) {
      await expect(invoke("chat_save", args as never)).rejects.toMatch(/^The arguments of chat_save cannot be sent: .*half of a character/);
    }
    expect(sent).toEqual([]);

    // A frame the back end cannot read is answered under its id, and that answer settles the call.
    const refused = invoke("chat_save", { thread: {}, turns: [] } as never);
    expect(sent).toHaveLength(1);
    const { id } = JSON.parse(sent[0]!) as { id: number };
    socket!.onmessage!({ data: JSON.stringify({ t: "result", id, ok: false, error: "the call is not JSON: lone leading surrogate in hex escape at line 1 column 60" }) });
    await expect(refused).rejects.toBe("the call is not JSON: lone leading surrogate in hex escape at line 1 column 60");
  });

  it("tells a refused key from a program that stopped, and a page without a key from both", async () => {
    class Socket {
      readonly OPEN = 1;
      readyState = 0;
      onopen: (() => void) | null = null;
      onmessage: ((e: { data: string }) => void) | null = null;
      onclose: (() => void) | null = null;
      send() {}
    }
    const cases = [
      { name: "refused before it opened", opens: false, want: "refused", sentence: "This page is not connected to Kelm." },
      {
        name: "closed after it opened",
        opens: true,
        want: "stopped",
        sentence: "The connection to Kelm closed. Reload the page to connect again.",
      },
    ];
    for (const c of cases) {
      let socket: Socket | null = null;
      const w = fakeWindow({
        location: { hash: "#token=ab12", host: "127.0.0.1:4100", protocol: "http:" },
        WebSocket: class extends Socket {
          constructor() {
            super();
            socket = this;
          }
        },
      });
      setTransport(detectTransport(w));
      expect(currentConnection(), c.name).toEqual({ state: "connecting" });
      const waiting = invoke("session");
      if (c.opens) {
        socket!.readyState = 1;
        socket!.onopen!();
        expect(currentConnection(), c.name).toEqual({ state: "connected" });
      }
      socket!.onclose!();
      expect(currentConnection(), c.name).toEqual({ state: "disconnected", reason: c.want });
      await expect(waiting, c.name).rejects.toBe(c.sentence);
    }
    setTransport(detectTransport(fakeWindow({})));
    expect(currentConnection()).toEqual({ state: "disconnected", reason: "no-token" });
  });

  it("fails every call with a sentence when no transport exists", async () => {
    const t = detectTransport(fakeWindow({}));
    expect(t.kind).toBe("none");
    setTransport(t);
    await expect(invoke("session")).rejects.toBe("This page is not connected to Kelm.");
  });

  it("reads the token from the fragment", () => {
    expect(tokenFromFragment("#token=f00d")).toBe("f00d");
    expect(tokenFromFragment("#view=mail&token=f00d")).toBe("f00d");
    expect(tokenFromFragment("#token=")).toBeNull();
    expect(tokenFromFragment("")).toBeNull();
  });
});

describe("messageDocumentUrl", () => {
  const at = (hash: string) => ({ location: { hash } }) as unknown as Window;
  const kToken = "0123456789abcdef".repeat(4);

  it("addresses a message by id and image choice, and in serve mode with that document's capability in place of the token", async () => {
    const cases = [
      { hash: "", id: "imap:a/1", images: true, want: "/message?id=imap%3Aa%2F1&images=1" },
      {
        hash: `#token=${kToken}`,
        id: "imap:a/1",
        images: true,
        want: "/message?id=imap%3Aa%2F1&images=1&cap=d898cf1f1ab09b237aed6d7402a40ef0dfa467f68864bf8521034411e86d9409",
      },
      {
        hash: `#token=${kToken}`,
        id: "imap:a/1",
        images: false,
        want: "/message?id=imap%3Aa%2F1&images=0&cap=c89f264dfb4b299e351937c58decd250a6a56b659dd14aad5ef82732d22c1884",
      },
    ];
    for (const c of cases) {
      const url = await messageDocumentUrl(c.id, c.images, at(c.hash));
      expect(url).toBe(c.want);
      expect(url).not.toContain(kToken);
    }
  });
});

describe("receive", () => {
  it("drops messages that are not JSON objects", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    receive("not json");
    receive(42);
    expect(spy).toHaveBeenCalledTimes(2);
  });
});
