// The chat view's side: the folder the agent can see, and the conversations stored with this
// agent, each reopened with a press and forgotten after a confirmation.

import type { Ref } from "react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/errors";
import { Modal } from "../../lib/Modal";
import { folderName, shortDate } from "../../lib/texts";
import type { ChatThread } from "./commands";
import type { ChatInputs, ChatState } from "./useChat";

const turnsText = (n: number) => `${n} ${n === 1 ? "turn" : "turns"}`;

function ForgetDialog({ thread, chat, onClose }: { thread: ChatThread; chat: ChatState; onClose: () => void }) {
  const [forgetting, setForgetting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const forget = () => {
    setForgetting(true);
    setError(null);
    chat.forget(thread).then(onClose, (e: unknown) => {
      setForgetting(false);
      setError(errorText(e));
    });
  };
  const footer = (
    <>
      <button type="button" onClick={onClose} disabled={forgetting}>
        Keep it
      </button>
      <button type="button" className="primary" onClick={forget} disabled={forgetting}>
        {forgetting ? "Forgetting…" : "Forget it"}
      </button>
    </>
  );
  return (
    <Modal open onClose={onClose} size="sm" title="Forget this conversation?" footer={footer}>
      <p>
        <strong>{thread.title}</strong>
      </p>
      <p>{`${turnsText(thread.turns)}, last touched ${shortDate(thread.updatedAt)}. This deletes it from this machine and cannot be undone.`}</p>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
    </Modal>
  );
}

export function ChatSide({ chat, p, ref }: { chat: ChatState; p: ChatInputs; ref?: Ref<HTMLElement> }) {
  const [forgetting, setForgetting] = useState<ChatThread | null>(null);
  const open = chat.conversation.id;
  // After "Show older conversations" the focus goes to the first of the older ones, where the
  // keyboard left off, whether or not the button is still there.
  const list = useRef<HTMLUListElement>(null);
  const [focusFrom, setFocusFrom] = useState<number | null>(null);
  useEffect(() => {
    if (focusFrom === null || chat.threads.length <= focusFrom) return;
    list.current?.querySelectorAll<HTMLElement>(".chat-thread-open")[focusFrom]?.focus();
    setFocusFrom(null);
  }, [focusFrom, chat.threads.length]);
  return (
    <aside className="chat-side" ref={ref}>
      <section className="chat-panel" aria-labelledby="chat-context">
        <h2 id="chat-context">Context</h2>
        {p.folder === null ? (
          <p className="quiet small">No folder attached. Kelm cannot read your documents here, and will say so rather than guess.</p>
        ) : (
          <>
            <span className="chip" title={p.folder.path}>
              {folderName(p.folder.path)}
            </span>
            {p.folder.claude ? <p className="small quiet">Claude is on call</p> : null}
          </>
        )}
      </section>
      {p.account === null ? null : (
        <section className="chat-panel chat-threads" aria-labelledby="chat-conversations">
          <div className="chat-panel-head">
            <h2 id="chat-conversations">Conversations</h2>
            <button type="button" onClick={chat.startNew} disabled={chat.busy}>
              New
            </button>
          </div>
          {chat.threads.length === 0 ? (
            <p className="quiet small">No conversations yet.</p>
          ) : (
            <ul ref={list}>
              {chat.threads.map((thread) => (
                <li key={thread.id} className="chat-thread-entry">
                  <button
                    type="button"
                    className="chat-thread-open"
                    aria-current={thread.id === open ? "true" : undefined}
                    disabled={chat.busy}
                    onClick={() => chat.open(thread)}
                  >
                    <span className="chat-thread-title">{thread.title}</span>
                    <span className="quiet small">{`${shortDate(thread.updatedAt)} · ${turnsText(thread.turns)}`}</span>
                  </button>
                  <button
                    type="button"
                    className="chat-thread-forget"
                    aria-label={`Forget “${thread.title}”`}
                    disabled={chat.busy && thread.id === open}
                    onClick={() => setForgetting(thread)}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
          )}
          {chat.olderThreads ? (
            <button
              type="button"
              className="chat-threads-older"
              onClick={() => {
                setFocusFrom(chat.threads.length);
                chat.showOlder();
              }}
            >
              Show older conversations
            </button>
          ) : null}
        </section>
      )}
      {forgetting ? <ForgetDialog thread={forgetting} chat={chat} onClose={() => setForgetting(null)} /> : null}
    </aside>
  );
}
