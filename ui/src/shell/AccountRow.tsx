// The account row at the foot of the rail and its menu: who is signed in, missing permissions,
// the update, where the models run, sign out.

import { useState } from "react";
import type { LocalIdentity, Route, RouteRow, Weather } from "../commands/shell";
import { initials } from "../lib/agents";
import type { ModelChoice } from "../lib/models";
import { modelChoices, modelLabel } from "../lib/models";
import type { ModelsState } from "./hooks";
import type { SessionState } from "./session";
import { addressLine, displayName, missingScopes, missingScopesPhrase, scopePhrase, statusTag } from "./session";
import type { UpdateState } from "./hooks";
import { updateLine } from "./update";

type Props = {
  session: SessionState;
  identity: LocalIdentity;
  models: ModelsState;
  chat: { route: Route; remoteModel: string | null };
  routes: RouteRow[];
  chooseRoute: (route: Route, model: string | null) => void;
  openAiSettings: () => void;
  weather: Weather;
  update: UpdateState;
};

type Flyout = "claude" | "openai" | "local" | null;

export function AccountRow({ session: s, identity, models, chat, routes, chooseRoute, openAiSettings, weather, update }: Props) {
  const [open, setOpen] = useState(false);
  const [flyout, setFlyout] = useState<Flyout>(null);
  const session = s.session;
  const name = displayName(session, identity);
  const address = addressLine(session, identity);
  const tag = statusTag(session);
  const missing = missingScopes(session);
  const line = updateLine(update);
  const attention = missing.length > 0 || line.action !== null;
  const tooltip =
    missing.length > 0
      ? `Sign in again: Kelm cannot ${missingScopesPhrase(missing)} with this session`
      : line.action !== null
        ? line.text
        : address;

  const close = () => {
    setOpen(false);
    setFlyout(null);
  };
  const toggle = () => {
    if (!open) models.refresh();
    setOpen(!open);
    setFlyout(null);
  };
  const pick = (route: Route, model: string | null) => {
    close();
    chooseRoute(route, model);
  };
  const whyNotReady = (route: Route) => {
    const row = routes.find((r) => r.route === route);
    return row && !row.ready ? row.why : null;
  };

  const remoteRow = (route: "claude" | "openai", label: string, heading: string) => {
    const current = chat.route === route ? chat.remoteModel : undefined;
    return (
      <li className={chat.route === route ? "route current" : "route"}>
        <button type="button" aria-expanded={flyout === route} onClick={() => setFlyout(flyout === route ? null : route)}>
          {label}
          {chat.route === route ? <span className="route-model">{modelLabel(route, chat.remoteModel)}</span> : null}
        </button>
        {whyNotReady(route) ? <div className="route-why">{whyNotReady(route)}</div> : null}
        {flyout === route ? (
          <Choices heading={heading} choices={modelChoices(route, [])} current={current} onPick={(id) => pick(route, id)} />
        ) : null}
      </li>
    );
  };

  return (
    <div className="account">
      <button type="button" className={attention ? "account-row attention" : "account-row"} title={tooltip} aria-expanded={open} onClick={toggle}>
        <span className="initials">
          {initials(name)}
          <span className={`health health-${models.health}`} />
        </span>
        <span className="account-name">{name}</span>
        <span className="caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open ? (
        <div className="account-menu" role="menu">
          <div className="menu-header">
            <span className="initials large">{initials(name)}</span>
            <div>
              <div className="menu-name">
                {name}
                {tag ? <span className="tag">{tag}</span> : null}
              </div>
              <div className="menu-address">{address}</div>
            </div>
          </div>
          {session.localOnly ? (
            <section>
              <h3>This Kelm runs here</h3>
              <p>No Kelm account, by configuration. The index, the agents, the attached folder and the model are all on this machine, and nothing about your mail leaves it.</p>
            </section>
          ) : null}
          {missing.length > 0 ? (
            <section>
              <h3>Kelm can do more than this session allows</h3>
              <p>Permissions are fixed when you sign in, and refreshing keeps the ones you have rather than adding new ones. Signing in again is the only thing that changes it.</p>
              <ul>
                {missing.map((scope) => (
                  <li key={scope}>{scopePhrase(scope)}</li>
                ))}
              </ul>
              <button
                type="button"
                onClick={() => {
                  close();
                  s.signIn();
                }}
              >
                Sign in again
              </button>
            </section>
          ) : null}
          {line.action !== null ? (
            <section>
              <h3>{update.installed ? "Ready when you are" : "A newer Kelm"}</h3>
              <p className={line.tone === "bad" ? "error" : undefined}>{line.text}</p>
              {update.standing?.state === "ready" && !update.installed && update.standing.notes ? (
                <p className="notes">{update.standing.notes}</p>
              ) : null}
              {line.action === "relaunch" ? (
                <button
                  type="button"
                  onClick={() => {
                    close();
                    update.relaunch();
                  }}
                >
                  Restart Kelm
                </button>
              ) : (
                <button type="button" onClick={update.install}>
                  {update.installError !== null ? "Try again" : "Install"}
                </button>
              )}
            </section>
          ) : null}
          <section>
            <h3>Runs on</h3>
            <ul className="routes">
              <li className={chat.route === "kelm" ? "route current" : "route"}>
                <button type="button" onClick={() => pick("kelm", null)}>
                  Kelm AI
                </button>
                {whyNotReady("kelm") ? <div className="route-why">{whyNotReady("kelm")}</div> : null}
              </li>
              {remoteRow("claude", "Claude", "Claude models")}
              {remoteRow("openai", "OpenAI", "OpenAI models")}
              <li className={chat.route === "local" ? "route current" : "route"}>
                <button type="button" aria-expanded={flyout === "local"} onClick={() => setFlyout(flyout === "local" ? null : "local")}>
                  Your Machine <span className={`health health-${models.health}`} />
                  {chat.route === "local" && models.selected ? <span className="route-model">{models.selected}</span> : null}
                </button>
                {whyNotReady("local") ? <div className="route-why">{whyNotReady("local")}</div> : null}
                {flyout === "local" ? (
                  <Choices
                    heading="Your Machine models"
                    choices={modelChoices("local", models.models)}
                    current={models.selected}
                    empty={models.health === "down" ? "Ollama isn’t answering. Start it with ollama serve." : "Ollama has no models pulled."}
                    onPick={(id) => {
                      if (id !== null) models.select(id);
                      pick("local", id);
                    }}
                  />
                ) : null}
              </li>
            </ul>
            <button
              type="button"
              className="link"
              onClick={() => {
                close();
                openAiSettings();
              }}
            >
              Set each kind of work on its own…
            </button>
          </section>
          <footer className="menu-foot">
            {weather.place ? <div>{`${weather.place} · ${weather.state}`}</div> : null}
            {line.action === null ? <div className="quiet">{line.text}</div> : null}
            {session.localOnly ? null : (
              <button
                type="button"
                onClick={() => {
                  close();
                  s.signOut();
                }}
              >
                Sign out
              </button>
            )}
          </footer>
        </div>
      ) : null}
    </div>
  );
}

function Choices({
  heading,
  choices,
  current,
  empty,
  onPick,
}: {
  heading: string;
  choices: ModelChoice[];
  current: string | null | undefined;
  empty?: string;
  onPick: (id: string | null) => void;
}) {
  return (
    <div className="flyout" role="group" aria-label={heading}>
      <div className="flyout-heading">{heading}</div>
      {choices.length === 0 ? (
        <div className="quiet">{empty ?? "Nothing to choose."}</div>
      ) : (
        choices.map((c) => (
          <button type="button" key={c.id ?? "default"} aria-pressed={c.id === current} onClick={() => onPick(c.id)}>
            {c.label}
          </button>
        ))
      )}
    </div>
  );
}
