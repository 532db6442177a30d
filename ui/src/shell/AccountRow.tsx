// The account row at the foot of the rail and its menu: who is signed in, missing permissions,
// the update, what Kelm can see, where the models run, sign out. The menu is drawn above the page
// (the rail clips what overflows it), beside the row and inside the window; a model list opens
// beside the menu. Escape, a press outside or a choice closes it; while open the keyboard stays in
// it (Tab goes round, the arrow keys move between its controls) and on closing goes back to the row.

import type { CSSProperties, KeyboardEvent as ReactKeyboardEvent } from "react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import type { Weather } from "../commands/shell";
import type { IndexIdentity, Route, RouteStatus } from "../commands/generated";
import { initials } from "../lib/agents";
import type { ModelChoice } from "../lib/models";
import { modelChoices, modelLabel } from "../lib/models";
import { CodeMarks } from "../lib/CodeMarks";
import { folderName } from "../lib/texts";
import type { FolderState, ModelsState } from "../views/view";
import { emptyLocalModels } from "./models";
import type { SessionState } from "./session";
import { addressLine, displayName, missingScopes, missingScopesPhrase, scopePhrase, statusTag } from "./session";
import type { UpdateState } from "../lib/update";
import { updateLine } from "../lib/update";

type Props = {
  session: SessionState;
  identity: IndexIdentity;
  folder: FolderState;
  models: ModelsState;
  chat: { route: Route; remoteModel: string | null };
  routes: RouteStatus[];
  routesError: string | null;
  chooseRoute: (route: Route, model: string | null) => void;
  openAiSettings: () => void;
  weather: Weather;
  update: UpdateState;
  // Whether the local model server is installed here; null while not known.
  ollamaInstalled?: boolean | null;
  // Whether this build can install it; false offers only the way by hand.
  ollamaCanInstall?: boolean;
  // Serve mode: this browser cannot show the folders of the computer Kelm runs on.
  serve?: boolean;
};

const kServeFolder = "This browser cannot browse the folders of the computer Kelm runs on.";

type Flyout = "claude" | "openai" | "local" | null;

const kMenuWidth = 320;
const kFlyoutWidth = 260;
const kMargin = 8;

const kControls = "button:not([disabled])";

type Place = { menu: CSSProperties; flyout: CSSProperties };

// Where the menu goes for a row at `row` in a window of `width` by `height`: its left edge at the
// row's, moved in to fit; its foot just above the row, its height what the window leaves above.
// A model list goes right of the menu when there is room, else over the menu's right part, level
// with the row that opened it and moved up to end inside the window.
export function placeMenu(row: DOMRect, opener: DOMRect | null, width: number, height: number): Place {
  const menuWidth = Math.min(kMenuWidth, width - 2 * kMargin);
  const left = Math.max(kMargin, Math.min(row.left, width - menuWidth - kMargin));
  const bottom = height - row.top + 6;
  const menu: CSSProperties = { left, bottom, width: menuWidth, maxHeight: Math.max(120, row.top - 6 - kMargin) };
  const flyWidth = Math.min(kFlyoutWidth, width - 2 * kMargin);
  let flyLeft = left + menuWidth + 6;
  if (flyLeft + flyWidth > width - kMargin) flyLeft = Math.max(kMargin, width - flyWidth - kMargin);
  const top = Math.max(kMargin, Math.min(opener ? opener.top : kMargin, height - kMargin - 160));
  const flyout: CSSProperties = { left: flyLeft, top, width: flyWidth, maxHeight: height - top - kMargin };
  return { menu, flyout };
}

export function AccountRow({
  session: s,
  identity,
  folder,
  models,
  chat,
  routes,
  routesError,
  chooseRoute,
  openAiSettings,
  weather,
  update,
  ollamaInstalled = null,
  ollamaCanInstall = true,
  serve = false,
}: Props) {
  const [open, setOpen] = useState(false);
  const [flyout, setFlyout] = useState<Flyout>(null);
  const [place, setPlace] = useState<Place | null>(null);
  const row = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const flyoutOpeners = useRef(new Map<Exclude<Flyout, null>, HTMLButtonElement | null>());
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

  const close = useCallback((refocus = true) => {
    setOpen(false);
    setFlyout(null);
    if (refocus) row.current?.focus();
  }, []);
  const toggle = () => {
    if (!open) models.refresh();
    setOpen(!open);
    setFlyout(null);
  };

  const measure = useCallback(() => {
    if (!row.current) return;
    const opener = flyout ? (flyoutOpeners.current.get(flyout) ?? null) : null;
    setPlace(placeMenu(row.current.getBoundingClientRect(), opener?.getBoundingClientRect() ?? null, window.innerWidth, window.innerHeight));
  }, [flyout]);

  useLayoutEffect(() => {
    if (open) measure();
  }, [open, measure]);

  // The first control takes the focus when the menu opens, the first choice when a list opens.
  useEffect(() => {
    if (!open || !place) return;
    const root = layer.current;
    if (!root || (document.activeElement instanceof Node && root.contains(document.activeElement) && !flyout)) return;
    const target = flyout ? root.querySelector<HTMLElement>(`.flyout ${kControls}`) : root.querySelector<HTMLElement>(kControls);
    target?.focus();
    // Only when the menu or a list has just opened, not each time the place follows the window.
  }, [open, flyout, place !== null]);

  useEffect(() => {
    if (!open) return;
    // Ahead of the shell's own Escape handling, which listens on the document.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      if (flyout) {
        const opener = flyoutOpeners.current.get(flyout);
        setFlyout(null);
        opener?.focus();
      } else {
        close();
      }
    };
    const onPress = (event: MouseEvent) => {
      const target = event.target instanceof Node ? event.target : null;
      if (target && (layer.current?.contains(target) || row.current?.contains(target))) return;
      close(false);
    };
    window.addEventListener("keydown", onKey, true);
    document.addEventListener("mousedown", onPress, true);
    window.addEventListener("resize", measure);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("resize", measure);
    };
  }, [open, flyout, close, measure]);

  const onMenuKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const root = layer.current;
    if (!root) return;
    const controls = [...root.querySelectorAll<HTMLElement>(kControls)];
    if (controls.length === 0) return;
    const at = controls.indexOf(document.activeElement as HTMLElement);
    let next: number | null = null;
    if (event.key === "Tab") next = event.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : at === controls.length - 1 ? 0 : at + 1;
    else if (event.key === "ArrowDown") next = at + 1 >= controls.length ? 0 : at + 1;
    else if (event.key === "ArrowUp") next = at <= 0 ? controls.length - 1 : at - 1;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = controls.length - 1;
    if (next === null) return;
    event.preventDefault();
    controls[next]!.focus();
  };
  const pick = (route: Route, model: string | null) => {
    close();
    chooseRoute(route, model);
  };
  const whyNotReady = (route: Route) => {
    const row = routes.find((r) => r.route === route);
    return row && !row.ready ? row.why : null;
  };

  const opensList = (route: Exclude<Flyout, null>) => ({
    ref: (element: HTMLButtonElement | null) => {
      flyoutOpeners.current.set(route, element);
    },
    "aria-expanded": flyout === route,
    "aria-haspopup": true as const,
    onClick: () => setFlyout(flyout === route ? null : route),
  });

  const remoteRow = (route: "claude" | "openai", label: string) => (
    <li className={chat.route === route ? "route current" : "route"}>
      <button type="button" {...opensList(route)}>
        <span>{label}</span>
        {chat.route === route ? <span className="route-model">{modelLabel(route, chat.remoteModel)}</span> : null}
        <span className="route-more" aria-hidden="true">
          ›
        </span>
      </button>
      {whyNotReady(route) ? (
        <div className="route-why">
          <CodeMarks text={whyNotReady(route)!} />
        </div>
      ) : null}
    </li>
  );

  let list = null;
  if (flyout === "claude" || flyout === "openai") {
    list = (
      <Choices
        heading={flyout === "claude" ? "Claude models" : "OpenAI models"}
        choices={modelChoices(flyout, [])}
        current={chat.route === flyout ? chat.remoteModel : undefined}
        onPick={(id) => pick(flyout, id)}
        style={place?.flyout}
      />
    );
  } else if (flyout === "local") {
    list = (
      <Choices
        heading="Your Machine models"
        choices={modelChoices("local", models.models)}
        current={models.selected}
        empty={emptyLocalModels(models.health, ollamaInstalled, ollamaCanInstall)}
        onPick={(id) => {
          if (id !== null) models.select(id);
          pick("local", id);
        }}
        style={place?.flyout}
      />
    );
  }

  return (
    <div className="account">
      <button
        ref={row}
        type="button"
        className={attention ? "account-row attention" : "account-row"}
        title={tooltip}
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={toggle}
      >
        <span className="initials">
          {initials(name)}
          <span className={`health health-${models.health}`} />
        </span>
        <span className="account-name">{name}</span>
        <span className="caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && place
        ? createPortal(
            <div className="account-layer" ref={layer} onKeyDown={onMenuKey}>
              <div className="account-menu" role="dialog" aria-label="Account" style={place.menu}>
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
                <section className="menu-folder">
                  <h3>What Kelm can see</h3>
                  {folder.folder ? (
                    <>
                      <div className="folder-name" title={folder.folder.path}>
                        {folderName(folder.folder.path)}
                      </div>
                      <div className="quiet">
                        {`${folder.folder.readable}${folder.folder.readableCapped ? "+" : ""} ${folder.folder.readable === 1 && !folder.folder.readableCapped ? "file" : "files"} Kelm can read`}
                      </div>
                      {folder.folder.docs > 0 ? (
                        <div className="quiet">
                          {folder.folder.docs} in <code>docs/</code>, written by Kelm
                        </div>
                      ) : null}
                      {folder.folder.claude ? <div className="quiet">Claude is on call</div> : null}
                      {serve ? <p className="quiet">{kServeFolder} To attach another, detach this one and type the other’s path in Set up.</p> : null}
                      <div className="menu-actions">
                        {serve ? null : (
                          <button type="button" disabled={folder.attaching} onClick={folder.attach}>
                            Change…
                          </button>
                        )}
                        <button type="button" onClick={folder.detach}>
                          Detach
                        </button>
                      </div>
                    </>
                  ) : (
                    <>
                      <p>No folder. Local agents cannot read your documents, and will say so rather than guess.</p>
                      {serve ? (
                        <p className="quiet">{`${kServeFolder} Type its path in Set up to attach it.`}</p>
                      ) : (
                        <button type="button" disabled={folder.attaching} onClick={folder.attach}>
                          {folder.attaching ? "Opening…" : "Attach a folder…"}
                        </button>
                      )}
                    </>
                  )}
                  {folder.error ? <p className="error">{folder.error}</p> : null}
                </section>
                <section>
                  <h3>Runs on</h3>
                  <ul className="routes">
                    {/* Local-only mode never reaches Kelm's servers: no route to them is offered. */}
                    {session.localOnly ? null : (
                      <li className={chat.route === "kelm" ? "route current" : "route"}>
                        <button type="button" onClick={() => pick("kelm", null)}>
                          <span>Kelm AI</span>
                        </button>
                        {whyNotReady("kelm") ? (
        <div className="route-why">
          <CodeMarks text={whyNotReady("kelm")!} />
        </div>
      ) : null}
                      </li>
                    )}
                    {remoteRow("claude", "Claude")}
                    {remoteRow("openai", "OpenAI")}
                    <li className={chat.route === "local" ? "route current" : "route"}>
                      <button type="button" {...opensList("local")}>
                        <span>
                          Your Machine <span className={`health health-${models.health}`} aria-label={`model server ${models.health}`} />
                        </span>
                        {chat.route === "local" && models.selected ? <span className="route-model">{models.selected}</span> : null}
                        <span className="route-more" aria-hidden="true">
                          ›
                        </span>
                      </button>
                      {whyNotReady("local") ? (
        <div className="route-why">
          <CodeMarks text={whyNotReady("local")!} />
        </div>
      ) : null}
                    </li>
                  </ul>
                  {routesError ? <p className="route-why">{routesError}</p> : null}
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
              {list}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}

function Choices({
  heading,
  choices,
  current,
  empty,
  onPick,
  style,
}: {
  heading: string;
  choices: ModelChoice[];
  current: string | null | undefined;
  empty?: string;
  onPick: (id: string | null) => void;
  style?: CSSProperties | undefined;
}) {
  return (
    <div className="flyout" role="group" aria-label={heading} style={style}>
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
