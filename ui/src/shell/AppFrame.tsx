// The application frame: the rail of views with its counts, the account row, the clock, the
// palette, the sheets and the update toast. It owns the state several views share, keeps for each
// view what it asks to keep, and routes notification clicks as navigation intents. The views, with
// their rail places, counts, palette entries, sheets and inputs, are those of views/registry.ts:
// the frame knows no view's insides.

import type { ReactNode } from "react";
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Weather } from "../commands/shell";
import type { IndexIdentity, Route } from "../commands/generated";
import { chooseRouteForAll, noteView, signIn } from "../commands/shell";
import { transportKind } from "../bridge/bridge";
import { useEvent } from "../bridge/useEvent";
import { chiefOfStaff, defaultAgent, displayOrder } from "../lib/agents";
import { errorText } from "../lib/errors";
import { openModalCount } from "../lib/Modal";
import { readerReady } from "../lib/models";
import { NavList } from "../lib/NavList";
import { useAgentRoster } from "../lib/roster";
import { useStoredState } from "../lib/storedState";
import { IntegrationsSheet } from "../integrations/IntegrationsSheet";
import { SettingsSheet } from "../settings/SettingsSheet";
import { kFallbackView, views } from "../views/registry";
import type { Intents, KeepKey, NavIntent, ShellContext } from "../views/view";
import { AccountRow } from "./AccountRow";
import { Clock } from "./Clock";
import { useAttachedFolder } from "./folder";
import { chatRoute, useAiConfig, useLocalModels, useUpdateState } from "./hooks";
import { noticeAction } from "./notice";
import { Palette } from "./Palette";
import { paletteEntries } from "./palette";
import { railCurrent, railEntries, railGroups, useRailCounts } from "./rail";
import { useReaderStatus } from "./reader";
import { useScrollGuard } from "./scrollGuard";
import type { SessionState } from "./session";
import { useTaskWork } from "./tasks";
import { UpdateToast } from "./UpdateToast";

type Props = { session: SessionState; identity: IndexIdentity; weather: Weather };

type Sheet = { open: boolean; section: string | null };
const closedSheet: Sheet = { open: false, section: null };

function useKeyboard(togglePalette: () => void) {
  const toggle = useRef(togglePalette);
  toggle.current = togglePalette;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        event.stopPropagation();
        toggle.current();
        return;
      }
      if (event.key !== "Escape") return;
      const target = event.target instanceof Element ? event.target : null;
      if (openModalCount() > 0 || target?.closest(".excalidraw")) return;
      event.stopPropagation();
      const focused = document.activeElement;
      if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) focused.blur();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);
}

// Counts each time the founder comes back to this page's views (its window focused, its tab shown
// again, the Integrations or Settings sheet closed): what another window or tab of Kelm, or a mailbox
// connected or removed, changed meanwhile is read again then. The second member counts one more.
function useReturns(): [number, () => void] {
  const [returns, setReturns] = useState(0);
  const back = useCallback(() => setReturns((n) => n + 1), []);
  useEffect(() => {
    const shown = () => {
      if (document.visibilityState !== "hidden") back();
    };
    window.addEventListener("focus", shown);
    document.addEventListener("visibilitychange", shown);
    return () => {
      window.removeEventListener("focus", shown);
      document.removeEventListener("visibilitychange", shown);
    };
  }, [back]);
  return [returns, back];
}

export function AppFrame({ session, identity, weather }: Props) {
  const [view, setView] = useState<string>("day");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [integrations, setIntegrations] = useState<Sheet>(closedSheet);
  const [settings, setSettings] = useState<Sheet>(closedSheet);
  const [intents, setIntents] = useState<Intents>({});
  const intentSeq = useRef(0);
  const [activeAgent, setActiveAgent] = useStoredState<string>("activeAgent", defaultAgent.id);
  // A view opens by itself at most once per page life.
  const openingChance = useRef(true);
  const [dismissedToast, setDismissedToast] = useState<string | null>(null);
  // What the views keep for as long as the frame lives, by key.
  const [kept] = useState(() => new Map<KeepKey<unknown>, unknown>());
  const [retired] = useState(() => new Set<(agentId: string) => void>());
  const [integrationsClosed] = useState(() => new Set<() => void>());

  const update = useUpdateState();
  const ai = useAiConfig();
  const chat = chatRoute(ai.config);
  const chatAction = ai.config?.actions.find((a) => a.id === "chat") ?? null;
  const models = useLocalModels(chatAction);
  const folder = useAttachedFolder();
  // Why the last choice of where the models run did not take, in the command's own words.
  const [routeError, setRouteError] = useState<string | null>(null);

  const s = session.session;
  const account = s.account?.org?.id ?? identity.account;
  const mailAccount = identity.mailAccount ?? account;
  const localOnly = s.localOnly;
  // Serve mode's page reaches the program over its loopback socket, from a browser that may sit
  // on another computer: the program's desktop (dialogs, file managers, its browser) is not the
  // founder's.
  const serve = transportKind() === "websocket";
  const roster = useAgentRoster(account);
  const agents = useMemo(() => displayOrder(roster.agents), [roster.agents]);
  // Where agents run: the agents action's route ("kelm" while it still needs a choice), else the
  // chat route; its model counts only off this machine.
  const agentsAction = ai.config?.actions.find((a) => a.id === "agents") ?? null;
  const agentsRoute: Route = agentsAction ? (agentsAction.needsChoice ? "kelm" : agentsAction.route) : chat.route;
  const agentsModel = agentsAction && agentsAction.route !== "local" ? agentsAction.model : null;

  useEffect(() => {
    noteView(view).catch(() => {});
  }, [view]);

  // The views hear once of each closing of the Integrations sheet, however it closed (its button,
  // Escape, a click beside it).
  const integrationsWasOpen = useRef(false);
  const [returns, cameBack] = useReturns();
  useEffect(() => {
    if (integrationsWasOpen.current && !integrations.open) {
      for (const listener of [...integrationsClosed]) listener();
      cameBack();
    }
    integrationsWasOpen.current = integrations.open;
  }, [integrations.open, integrationsClosed, cameBack]);
  // What the founder ran or changed in Settings is read again by the views once it closes.
  const settingsWasOpen = useRef(false);
  useEffect(() => {
    if (settingsWasOpen.current && !settings.open) cameBack();
    settingsWasOpen.current = settings.open;
  }, [settings.open, cameBack]);
  const reader = useReaderStatus(session.in, view === "setup");
  // A reader that just became ready makes the local route answer: read the routes again.
  const ready = readerReady(reader.status);
  const { refresh: refreshAi } = ai;
  // One that stopped answering takes the route's readiness with it, and a server installed or
  // removed changes what the local route says of it.
  const installed = reader.status ? reader.status.installed : null;
  const wasReady = useRef(false);
  const wasInstalled = useRef<boolean | null>(null);
  useEffect(() => {
    const moved = wasInstalled.current !== null && installed !== null && installed !== wasInstalled.current;
    if (ready !== wasReady.current || moved) refreshAi();
    wasReady.current = ready;
    if (installed !== null) wasInstalled.current = installed;
  }, [ready, installed, refreshAi]);

  // Going somewhere spends a view's chance to open by itself: it never takes the founder away from
  // a view they chose, even when what it waits for becomes known in the same moment.
  const show = useCallback((next: string) => {
    openingChance.current = false;
    setView(next);
  }, []);
  // A notification's intent leaves the chance as it is; the founder's spends it.
  const ask = useCallback((intent: NavIntent) => {
    const seq = ++intentSeq.current;
    setIntents((all) => ({ ...all, [intent.view]: { ...intent, seq } }));
    setView(intent.view);
  }, []);
  const go = useCallback(
    (intent: NavIntent) => {
      openingChance.current = false;
      ask(intent);
    },
    [ask],
  );

  // Agent runs on tasks start only while the local model answers and a local model is chosen.
  const tasks = useTaskWork({
    scopes: s.account?.scopes ?? null,
    agents,
    folder,
    canStart: ready && models.selected !== null,
    agentsRoute,
    localModel: models.selected,
    agentsModel,
    show,
    signIn: session.signIn,
  });

  useEvent("kelm://notice-open", (event) => {
    const action = noticeAction(event.payload);
    switch (action.kind) {
      case "thread":
        setSettings(closedSheet);
        ask({ view: "mail", thread: action.thread });
        return;
      case "mail":
        setSettings(closedSheet);
        setView("mail");
        return;
      case "settings":
        setSettings({ open: true, section: action.section });
        return;
      case "quest":
        ask({ view: "quests", quest: action.quest });
        return;
      case "none":
        return;
    }
  });

  useKeyboard(() => setPaletteOpen((open) => !open));
  const frame = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLElement>(null);
  useScrollGuard(frame);
  useScrollGuard(content);

  const chooseRoute = useCallback(
    (route: Route, model: string | null) => {
      setRouteError(null);
      chooseRouteForAll(route, model)
        .then((config) => ai.setConfig(config))
        .catch((e: unknown) => setRouteError(errorText(e)));
    },
    [ai],
  );

  const shell: ShellContext = {
    view,
    returns,
    show,
    go,
    intents,
    taken: (done) =>
      setIntents((all) => {
        if (!(done in all)) return all;
        const rest = { ...all };
        delete rest[done];
        return rest;
      }),
    keep: <T,>(key: KeepKey<T>): T => {
      if (!kept.has(key)) kept.set(key, key.make(shell));
      return kept.get(key) as T;
    },
    localOnly,
    serve,
    signedIn: s.signedIn,
    email: s.account?.user?.email ?? null,
    openSettings: (section) => setSettings({ open: true, section }),
    openIntegrations: (section) => setIntegrations({ open: true, section }),
    onIntegrationsClosed: (listener) => {
      integrationsClosed.add(listener);
      return () => integrationsClosed.delete(listener);
    },
    account,
    org: s.signedIn ? (s.account?.org?.id ?? null) : null,
    mailAccount,
    agents,
    roster: {
      ...roster,
      // A retired agent's conversation is dropped: the chat goes back to the chief of staff.
      archive: async (id) => {
        await roster.archive(id);
        for (const listener of [...retired]) listener(id);
        if (activeAgent === id) setActiveAgent(chiefOfStaff(roster.agents.filter((a) => a.id !== id)).id);
      },
    },
    onRetired: (listener) => {
      retired.add(listener);
      return () => retired.delete(listener);
    },
    activeAgent,
    chatWith: (id) => {
      setActiveAgent(id);
      go({ view: "chat" });
    },
    scopes: s.account?.scopes ?? null,
    ownerEmails: [s.account?.user?.email, ...(s.account?.user?.emails ?? []), ...identity.ownerEmails].filter(
      (a): a is string => typeof a === "string",
    ),
    signIn: () => {
      signIn().catch(() => {});
    },
    inside: session.in,
    ai: ai.config,
    chat,
    agentsRoute,
    models,
    reader,
    folder,
    routes: ai.routes,
    chooseRoute,
    routeRefusal: routeError,
    tasks,
  };
  // The first view whose moment to open by itself came or passed.
  const opening = views.map((v) => ({ id: v.id, moment: v.opensItself?.(shell) ?? "wait" })).find((o) => o.moment !== "wait");
  const moment = opening?.moment ?? "wait";
  const opener = opening?.id ?? null;
  useEffect(() => {
    if (moment === "wait" || !openingChance.current) return;
    openingChance.current = false;
    if (moment === "open" && opener) setView(opener);
  }, [moment, opener]);

  const counts = useRailCounts(views, shell);
  const rail = railEntries(views, counts, shell);
  const entries = paletteEntries({
    views,
    shell,
    rail,
    counts,
    localModels: models.models,
    selectedModel: models.selected,
    selectModel: models.select,
  });

  return (
    <div className="app-frame" ref={frame} data-drag-region="">
      <aside className="rail" data-drag-region="">
        <div className="wordmark" data-drag-region="">
          <span className="wordmark-text" role="img" aria-label="Kelm">
            Kelm
          </span>
        </div>
        {localOnly ? null : (
          <button type="button" className="new-task" onClick={tasks.newTask}>
            <span aria-hidden="true">+</span> New task
          </button>
        )}
        <NavList label="Kelm" groups={railGroups(rail)} current={railCurrent(views, view)} onSelect={show} />
        <div className="rail-foot">
          <button type="button" aria-pressed={integrations.open} onClick={() => setIntegrations({ open: true, section: null })}>
            Integrations
          </button>
          <button type="button" aria-pressed={settings.open} onClick={() => setSettings({ open: true, section: null })}>
            Settings
          </button>
          <AccountRow
            session={session}
            identity={identity}
            folder={folder}
            models={models}
            chat={chat}
            routes={ai.routes}
            routesError={ai.routesError}
            chooseRoute={chooseRoute}
            openAiSettings={() => setIntegrations({ open: true, section: "ai" })}
            weather={weather}
            update={update}
            ollamaInstalled={reader.status ? reader.status.installed : null}
            ollamaCanInstall={reader.status ? reader.status.canInstall : true}
            serve={serve}
          />
          {session.error ? (
            <p className="error" role="alert">
              {session.error}
            </p>
          ) : null}
          {routeError && view !== "setup" ? (
            <p className="error" role="alert">
              {routeError}
            </p>
          ) : null}
        </div>
      </aside>
      <main className="content" ref={content}>
        <div className="clock-corner">
          <Clock weather={weather.state} place={weather.place} />
        </div>
        {renderView(shell)}
      </main>
      <Palette open={paletteOpen} onClose={() => setPaletteOpen(false)} entries={entries} searchMail={(text) => go({ view: "mail", search: text })} />
      <IntegrationsSheet
        open={integrations.open}
        section={integrations.section}
        onClose={() => setIntegrations((sheet) => ({ ...sheet, open: false }))}
        onSelect={(id) => setIntegrations({ open: true, section: id })}
        onAiChange={ai.setConfig}
        localOnly={localOnly}
      />
      <SettingsSheet
        open={settings.open}
        section={settings.section}
        onSelect={(id) => setSettings({ open: true, section: id })}
        onClose={() => setSettings(closedSheet)}
        update={update}
        localOnly={localOnly}
        account={account}
        mailAccount={mailAccount}
        signedIn={s.signedIn}
      />
      {views.map((v) => (v.sheet ? <Fragment key={v.id}>{v.sheet(shell)}</Fragment> : null))}
      <UpdateToast update={update} dismissed={dismissedToast} dismiss={setDismissedToast} />
    </div>
  );
}

// The current view by id; an id no view has shows the fallback view.
function renderView(shell: ShellContext): ReactNode {
  const view = views.find((v) => v.id === shell.view) ?? views.find((v) => v.id === kFallbackView)!;
  return <Fragment key={view.id}>{view.render(shell)}</Fragment>;
}
