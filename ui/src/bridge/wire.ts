// The messages between the page and the back end, the same on every transport.
//
// page -> back end, one per call:
//   {"t":"invoke","id":7,"cmd":"index_sync","args":{"full":false,"onEvent":{"$channel":3}}}
//   `id` is a number unique for the page's life; `args` is always an object with camelCase keys.
//   A Channel argument travels as {"$channel": N}, N the channel's id on this page.
//
// back end -> page:
//   {"t":"result","id":7,"ok":true,"value":…}            the call's answer, exactly once
//   {"t":"result","id":7,"ok":false,"error":…}           a sentence, or {kind, message} for cloud calls
//   {"t":"result","id":7,"ok":false,"error":"…","kind":"Tls"}   a sentence with the kind of what failed
//   {"t":"chan","ch":3,"index":0,"data":…}               channel messages, index counted from 0
//   {"t":"chan","ch":3,"index":5,"end":true}             the end mark: index = the count of messages
//   {"t":"event","name":"kelm://pass-ran","eventId":2,"payload":…}
//
// Shell operations ride on the same invoke message under their own names:
//   "plugin:event|listen"   {event, target: {kind: "Any"}, handler: N} -> the listen's event id (a number)
//   "plugin:event|unlisten" {event, eventId}                           -> null
//   "plugin:dialog|open"    {options}                                  -> the chosen path, or null
// Events are handed to every handler the page registered for their name.
//
// WebKit window: the page posts the invoke text to window.webkit.messageHandlers.kelm and the back
// end answers by calling window.__kelm_receive(message) with the message as a JSON object.
// Serve mode: one WebSocket at ws://<page host>/ipc?token=TOKEN, one message per text frame.

import type { ErrorKind } from "../commands/generated";

export type InvokeMessage = {
  t: "invoke";
  id: number;
  cmd: string;
  args: Record<string, unknown>;
};

export type ResultMessage =
  | { t: "result"; id: number; ok: true; value: unknown }
  | { t: "result"; id: number; ok: false; error: unknown; kind?: ErrorKind };

export type ChanMessage =
  | { t: "chan"; ch: number; index: number; data: unknown; end?: undefined }
  | { t: "chan"; ch: number; index: number; end: true };

export type EventMessage = { t: "event"; name: string; eventId: number; payload: unknown };

export type BackMessage = ResultMessage | ChanMessage | EventMessage;

// The key a Channel argument is sent under.
export const kChannelKey = "$channel";

export type TransportKind = "webkit" | "websocket" | "mock" | "none";

// Carries the page's invoke texts to the back end. Messages coming back are handed to the
// bridge's receive function by whoever installed the transport.
export interface Transport {
  readonly kind: TransportKind;
  send(text: string): void;
}
