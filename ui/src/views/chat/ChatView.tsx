// The Chat view: a conversation with one agent at a time. The header names the agent and the
// model that answers; the thread shows the turns as they stream; the composer sends, steers and
// stops; the side holds the attached folder and the stored conversations.

import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Route } from "../../commands/generated";
import { initials } from "../../lib/agents";
import { modelChoices, modelLabel } from "../../lib/models";
import { ChatSide } from "./ChatSide";
import type { ChatState } from "./useChat";
import type { ChatInputs } from "./useChat";
import { useChat } from "./useChat";
import { destinationName, isChiefOfStaff, kRouteNames } from "./destination";
import { Menu } from "./Menu";
import { TurnView } from "./TurnView";
import "./chat.css";

// The composer grows with its text up to this height, then scrolls.
const kComposerMax = 176;
// Within this distance of the thread's foot, the thread follows what streams in.
const kFollowWithin = 80;
// The palette's "Chat with" focuses the composer at once and again once the view has settled.
const kFocusAgain = 320;

function ModelMenu({ chat, p }: { chat: ChatState; p: ChatInputs }) {
  const { dest } = chat;
  let choices = modelChoices(dest.route, p.localModels);
  if (dest.route === "local" && dest.model !== null && !p.localModels.includes(dest.model)) {
    choices = [{ id: dest.model, label: dest.model }, ...choices];
  }
  const name = destinationName(dest);
  return (
    <div className="chat-model">
      <Menu label="Which model answers this conversation" button={name} opens="down">
        {(close) =>
          choices.length === 0 ? (
            <p className="quiet chat-menu-note">Nothing to choose here.</p>
          ) : (
            choices.map((choice) => (
              <button
                key={choice.id ?? "default"}
                type="button"
                role="menuitemradio"
                aria-checked={choice.id === dest.model}
                onClick={() => {
                  chat.pickModel(choice.id);
                  close();
                }}
              >
                {choice.label}
              </button>
            ))
          )
        }
      </Menu>
      <p className="chat-origin small quiet">
        {dest.origin === "override" ? (
          <>
            {"just this chat · "}
            <button type="button" className="link" onClick={() => chat.pickModel(null)}>
              reset
            </button>
          </>
        ) : dest.origin === "agent" ? (
          `${p.agent.name}'s own`
        ) : (
          "app default"
        )}
      </p>
    </div>
  );
}

function DestinationMenu({ chat, p }: { chat: ChatState; p: ChatInputs }) {
  const [route, setRoute] = useState<Route | null>(null);
  const { dest } = chat;
  const tag = dest.model !== null || dest.route === "kelm" ? `${kRouteNames[dest.route]} · ${destinationName(dest)}` : kRouteNames[dest.route];
  const routes: Route[] = [...(p.couldCloud && !p.localOnly ? (["kelm"] as Route[]) : []), "claude", "openai", "local"];
  return (
    <Menu label="Where this conversation goes" button={tag} opens="up" className="chat-destination">
      {(close, refocus) => {
        const pick = (r: Route, model: string | null) => {
          chat.pickDestination(r, model);
          setRoute(null);
          close();
        };
        if (route === null) {
          return (
            <>
              {routes.map((r) =>
                r === "kelm" ? (
                  <button key={r} type="button" role="menuitem" onClick={() => pick("kelm", null)}>
                    {kRouteNames.kelm}
                  </button>
                ) : (
                  <button
                    key={r}
                    type="button"
                    role="menuitem"
                    aria-haspopup="menu"
                    onClick={() => {
                      setRoute(r);
                      refocus();
                    }}
                  >
                    {kRouteNames[r]} <span aria-hidden="true">›</span>
                  </button>
                ),
              )}
              {chat.routeOverride !== null ? (
                <button
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    chat.resetDestination();
                    close();
                  }}
                >
                  {`Reset to ${p.agent.name}’s default`}
                </button>
              ) : null}
            </>
          );
        }
        const choices = modelChoices(route, p.localModels);
        return (
          <>
            <button
              type="button"
              role="menuitem"
              className="chat-menu-back"
              onClick={() => {
                setRoute(null);
                refocus();
              }}
            >
              <span aria-hidden="true">‹</span> {kRouteNames[route]}
            </button>
            {choices.length === 0 ? (
              <p className="quiet chat-menu-note">{route === "local" ? "No local models — start Ollama." : "Nothing to choose."}</p>
            ) : (
              choices.map((choice) => (
                <button key={choice.id ?? "default"} type="button" role="menuitem" onClick={() => pick(route, choice.id)}>
                  {choice.label}
                </button>
              ))
            )}
          </>
        );
      }}
    </Menu>
  );
}

function EmptyConversation({ chat, p }: { chat: ChatState; p: ChatInputs }) {
  const { dest } = chat;
  const name = p.agent.name;
  const down = dest.route === "local" && p.health === "down";
  const destName = destinationName(dest);
  let heading: string;
  let paragraph: string;
  if (down) {
    heading = "Ollama isn't answering.";
    // Telling someone to start a program they do not have sends them looking for it.
    paragraph =
      p.ollamaInstalled === false
        ? `Ollama is not installed on this computer; ${
            p.ollamaCanInstall === false ? "install it from ollama.com, and Kelm starts it from then on" : "Set up installs it in one click"
          }. Every reply is generated on this machine, so without Ollama there is nothing to generate them.`
        : "Start it with ollama serve, then reopen this window. Every reply is generated on this machine, so without Ollama there is nothing to generate them.";
  } else if (dest.route === "kelm") {
    heading = `${name} is yours, and knows you.`;
    paragraph =
      "This one reaches the real Kelm, with your narrative, mail, calendar and vault. It leaves this machine and shows in your cockpit. Nothing is sent without you.";
  } else {
    heading = `Nothing asked of ${name} yet.`;
    const label = dest.model ? modelLabel(dest.route, dest.model) : null;
    paragraph =
      dest.route === "claude"
        ? `Whatever you type goes to Claude (${label ?? "Claude"}), through your subscription or your Anthropic key as set in Integrations › AI. The conversation is kept here, on this device, until you forget it.`
        : dest.route === "openai"
          ? `Whatever you type goes to OpenAI (${label ?? "OpenAI"}), through Codex on your ChatGPT subscription or your OpenAI key as set in Integrations › AI. The conversation is kept here, on this device, until you forget it.`
          : `Whatever you type goes to ${dest.model ?? "a local model"} on this machine and nowhere else. It is kept here, on this device, until you forget it.`;
  }
  const openers =
    dest.route === "kelm"
      ? ["What happened overnight?", "Who am I meeting today, and what do I need to know?", "What am I forgetting?"]
      : ["What can you actually do offline?", "Draft a polite chase for an overdue invoice", "Summarise this in two sentences:"];
  const noModel = dest.route !== "kelm" && dest.model === null;
  return (
    <div className="chat-empty">
      <h2>{heading}</h2>
      <p>{paragraph}</p>
      {down && isChiefOfStaff(p.agent) ? (
        <p className="quiet">Questions about your mail index — an unread count, who hasn’t replied — are still answered here, on this device, without a model.</p>
      ) : null}
      {down ? null : (
        <>
          {isChiefOfStaff(p.agent) ? (
            <p className="quiet">{`Simple questions about your mail index — an unread count, who hasn't replied — are answered on this device without a model; hand any of them to ${destName} with one press.`}</p>
          ) : null}
          {dest.route !== "kelm" && p.folder === null ? (
            // The mail is read through the index on this machine, folder or not: only the
            // documents wait for one.
            <p className="quiet">{`No folder attached, so ${name} cannot see your documents — it will say so rather than guess. ${
              // This browser cannot browse the computer Kelm runs on: Set up takes the folder's path.
              p.serve ? "Attach one by typing its path in Set up." : "Attach one from Set up, or from the account menu."
            }`}</p>
          ) : null}
          {dest.route !== "kelm" && p.signIn ? (
            <p className="quiet">
              {`This is ${name} running locally, with no memory of you. `}
              <button type="button" className="link" onClick={p.signIn}>
                Sign in to Kelm
              </button>{" "}
              to talk to the one that has your mail, calendar and vault.
            </p>
          ) : null}
        </>
      )}
      <div className="chat-openers">
        {openers.map((opener) => (
          <button key={opener} type="button" disabled={noModel || down} onClick={() => void chat.send(opener)}>
            {opener}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ChatView(p: ChatInputs) {
  const composer = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const [sideOpen, setSideOpen] = useState(false);
  const side = useRef<HTMLElement>(null);
  const chat = useChat(p, composer);
  const { conversation, dest, busy } = chat;
  const turns = conversation.turns;
  const down = dest.route === "local" && p.health === "down";
  // The chief of staff answers questions about the mail index without any model, so its composer
  // stays open while no model can answer; the others need one.
  const indexAnswers = isChiefOfStaff(p.agent);
  const canSend = chat.text.trim() !== "" && (indexAnswers || ((dest.route === "kelm" || dest.model !== null) && !down));

  // The thread keeps to its foot while the founder is near it; a new agent starts at the foot.
  useLayoutEffect(() => {
    const el = thread.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  });
  const onScroll = () => {
    const el = thread.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= kFollowWithin;
  };

  useEffect(() => {
    if (p.focusSignal === 0) return;
    composer.current?.focus();
    const timer = window.setTimeout(() => composer.current?.focus(), kFocusAgain);
    return () => window.clearTimeout(timer);
  }, [p.focusSignal]);

  // Grows with its text, up to its cap.
  useLayoutEffect(() => {
    const el = composer.current;
    if (!el) return;
    el.style.height = "auto";
    const wanted = el.scrollHeight + (el.offsetHeight - el.clientHeight);
    el.style.height = `${Math.min(kComposerMax, wanted)}px`;
    el.style.overflowY = wanted > kComposerMax ? "auto" : "hidden";
  }, [chat.text]);

  const onKey = (event: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    void chat.send(chat.text);
  };

  const agent = p.agent;
  const live = busy ? turns[turns.length - 1] : undefined;
  const askLabel = `Ask ${destinationName(dest)}`;
  return (
    <section className={`chat-view${sideOpen ? " side-open" : ""}`} aria-label={`Chat with ${agent.name}`}>
      <div className="chat-main">
        <header className="chat-head">
          <button type="button" className="chat-agent" onClick={p.openAgents}>
            <span className="initials" aria-hidden="true">
              {initials(agent.name)}
            </span>
            <span className="chat-agent-text">
              <strong>{agent.name}</strong>
              {agent.role ? <span className="quiet small">{agent.role}</span> : null}
            </span>
          </button>
          <div className="chat-head-side">
            {dest.route === "kelm" ? <span className="chat-mark small">your Kelm · signed in</span> : <ModelMenu chat={chat} p={p} />}
            {turns.length > 0 && !busy ? (
              <button type="button" onClick={chat.clear}>
                Clear
              </button>
            ) : null}
            <button
              type="button"
              className="chat-side-toggle"
              aria-expanded={sideOpen}
              onClick={() => {
                // Opened, the side takes the focus: it stands above the thread, before it on screen.
                if (!sideOpen) window.setTimeout(() => side.current?.querySelector<HTMLElement>("button:not([disabled])")?.focus(), 0);
                setSideOpen(!sideOpen);
              }}
            >
              Conversations
            </button>
          </div>
        </header>
        <div className="chat-thread" ref={thread} onScroll={onScroll}>
          {turns.length === 0 ? (
            <EmptyConversation chat={chat} p={p} />
          ) : (
            <ol className="chat-turns">
              {turns.map((turn, i) => {
                const before = turns[i - 1];
                return (
                  <TurnView
                    key={i}
                    turn={turn}
                    streaming={turn === live}
                    question={turn.model === "index" && before?.role === "user" ? before.text : null}
                    askLabel={askLabel}
                    busy={busy}
                    onAsk={chat.askModel}
                  />
                );
              })}
            </ol>
          )}
        </div>
        {chat.approval ? (
          // A delegation, or a call that acts for the founder after outside text came in, with
          // the call's name and arguments in its prompt.
          <div
            className="chat-approval"
            role="group"
            aria-label={chat.approval.tool === "delegate" ? "approve delegation" : "approve tool call"}
          >
            <p>{chat.approval.prompt}</p>
            <div className="chat-approval-actions">
              <button type="button" className="primary" onClick={() => chat.answerApproval(true)}>
                {chat.approval.tool === "delegate" ? "Delegate" : "Allow"}
              </button>
              <button type="button" onClick={() => chat.answerApproval(false)}>
                Not now
              </button>
            </div>
          </div>
        ) : null}
        <div className="chat-composer">
          <textarea
            ref={composer}
            rows={1}
            value={chat.text}
            aria-label={`Message to ${agent.name}`}
            placeholder={down ? (indexAnswers ? "Ollama isn't running · ask about your mail index" : "Ollama isn't running") : `Ask ${agent.name}…`}
            disabled={down && !indexAnswers}
            onChange={(event) => chat.setText(event.target.value)}
            onKeyDown={onKey}
          />
          <div className="chat-composer-foot">
            {down ? null : <DestinationMenu chat={chat} p={p} />}
            <span className="hint chat-hint">Enter to send · Shift+Enter for newline</span>
            {busy ? (
              <button type="button" className="chat-send" aria-label="Stop" onClick={chat.stop}>
                <span aria-hidden="true">■</span>
              </button>
            ) : (
              <button type="button" className="chat-send primary" aria-label="Send" disabled={!canSend} onClick={() => void chat.send(chat.text)}>
                <span aria-hidden="true">↑</span>
              </button>
            )}
          </div>
        </div>
      </div>
      <ChatSide chat={chat} p={p} ref={side} />
    </section>
  );
}
