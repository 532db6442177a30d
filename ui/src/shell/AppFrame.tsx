// The application frame: the rail of views with its counts, the account row, the clock, the
// palette, the sheets and the update toast. It owns the state several views share and routes
// notification clicks.

import type { ReactNode } from "react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { LocalIdentity, Route, Weather } from "../commands/shell";
import { chooseRouteForAll, noteView, readGapCount, readLedgerCounts, readMailAccounts } from "../commands/shell";
import { useEvent } from "../bridge/useEvent";
import { defaultAgent } from "../lib/agents";
import { openModalCount } from "../lib/Modal";
import { NavList } from "../lib/NavList";
import { useStoredState } from "../lib/storedState";
import { NotAvailable } from "../views/NotAvailable";
import { AccountRow } from "./AccountRow";
import { Clock } from "./Clock";
import { chatRoute, useAiConfig, useLocalModels, useUpdateState } from "./hooks";
import { noticeAction } from "./notice";
import { Palette } from "./Palette";
import { paletteEntries } from "./palette";
import { SectionedSheet } from "./SectionedSheet";
import type { SessionState } from "./session";
import { UpdateToast } from "./UpdateToast";
import type { ViewId } from "./views";
import { railCurrent, railEntries, railViews } from "./views";
import { useScrollGuard } from "./scrollGuard";

type Props = { session: SessionState; identity: LocalIdentity; weather: Weather };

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

// Reads a count again whenever its inputs change; a late answer after they changed is dropped and
// a failure keeps the old count.
function useCount<T>(read: (() => Promise<T>) | null, deps: unknown[], whenNone: T, initial: T): T {
  const [value, setValue] = useState<T>(initial);
  useEffect(() => {
    if (read === null) {
      setValue(whenNone);
      return;
    }
    let current = true;
    read()
      .then((v) => {
        if (current) setValue(v);
      })
      .catch(() => {});
    return () => {
      current = false;
    };
  }, deps);
  return value;
}

export function AppFrame({ session, identity, weather }: Props) {
  const [view, setView] = useState<string>("day");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [integrations, setIntegrations] = useState<Sheet>(closedSheet);
  const [settings, setSettings] = useState<Sheet>(closedSheet);
  const [threadToOpen, setThreadToOpen] = useState<string | null>(null);
  const [questFocus, setQuestFocus] = useState<string | null>(null);
  const [activeAgent, setActiveAgent] = useStoredState<string>("activeAgent", defaultAgent.id);
  const [setupDismissed] = useStoredState<boolean>("setupDismissed", false);
  const [dismissedToast, setDismissedToast] = useState<string | null>(null);

  const update = useUpdateState();
  const ai = useAiConfig();
  const chat = chatRoute(ai.config);
  const chatAction = ai.config?.actions.find((a) => a.id === "chat") ?? null;
  const models = useLocalModels(chatAction);
  const agents = useMemo(() => [defaultAgent], []);

  const s = session.session;
  const account = s.account?.org?.id ?? identity.account;
  const mailAccount = identity.mailAccount ?? account;
  const localOnly = s.localOnly;

  useEffect(() => {
    noteView(view).catch(() => {});
  }, [view]);

  const suggested = useCount(mailAccount ? () => readLedgerCounts(mailAccount).then((c) => c.suggestedMine ?? 0) : null, [mailAccount, view], 0, 0);
  const openQuestions = useCount(
    account ? () => readGapCount().then((n) => (typeof n === "number" ? n : 0)) : null,
    [account, view],
    0,
    0,
  );
  const mailboxes = useCount<number | null>(
    session.in ? () => readMailAccounts().then((list) => list.length) : null,
    [session.in, integrations.open],
    null,
    null,
  );

  const show = useCallback((next: string) => setView(next), []);

  useEvent<unknown>("kelm://notice-open", (event) => {
    const action = noticeAction(event.payload);
    switch (action.kind) {
      case "thread":
        setSettings(closedSheet);
        setThreadToOpen(action.thread);
        setView("mail");
        return;
      case "mail":
        setSettings(closedSheet);
        setView("mail");
        return;
      case "settings":
        setSettings({ open: true, section: action.section });
        return;
      case "quest":
        setQuestFocus(action.quest);
        setView("quests");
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
      chooseRouteForAll(route, model)
        .then((config) => ai.setConfig(config))
        .catch(() => {});
    },
    [ai],
  );

  const rail = railEntries({
    setupSteps: 0,
    setupDismissed,
    openTasks: 0,
    suggested,
    artifacts: 0,
    agents: agents.length,
    openQuestions,
  });

  const entries = paletteEntries({
    rail,
    view,
    setupRemaining: 0,
    setupDismissed,
    localOnly,
    agents,
    activeAgent,
    localModels: models.models,
    selectedModel: models.selected,
    show,
    newTask: () => show("tasks"),
    newBoard: () => show("artifacts"),
    newDoc: () => show("artifacts"),
    newAgent: () => show("agents"),
    chatWith: (id) => {
      setActiveAgent(id);
      show("chat");
    },
    selectModel: models.select,
  });

  const viewContext = { threadToOpen, clearThread: () => setThreadToOpen(null), questFocus, mailboxes };

  return (
    <div className="app-frame" ref={frame} data-drag-region="">
      <aside className="rail" data-drag-region="">
        <div className="wordmark" data-drag-region="">
          <span className="wordmark-text" role="img" aria-label="Kelm">
            Kelm
          </span>
        </div>
        {localOnly ? null : (
          <button type="button" className="new-task" onClick={() => show("tasks")}>
            <span aria-hidden="true">+</span> New task
          </button>
        )}
        <NavList label="Kelm" groups={[{ items: rail }]} current={railCurrent(view)} onSelect={show} />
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
            models={models}
            chat={chat}
            routes={ai.routes}
            chooseRoute={chooseRoute}
            openAiSettings={() => setIntegrations({ open: true, section: "ai" })}
            weather={weather}
            update={update}
          />
          {session.error ? (
            <p className="error" role="alert">
              {session.error}
            </p>
          ) : null}
        </div>
      </aside>
      <main className="content" ref={content}>
        <div className="clock-corner">
          <Clock weather={weather.state} place={weather.place} />
        </div>
        {renderView(view, viewContext)}
      </main>
      <Palette open={paletteOpen} onClose={() => setPaletteOpen(false)} entries={entries} />
      <SectionedSheet
        open={integrations.open}
        onClose={() => setIntegrations(closedSheet)}
        title="Integrations"
        sections={[]}
        active={integrations.section}
        onSelect={(id) => setIntegrations({ open: true, section: id })}
      >
        <NotAvailable name="Integrations" />
      </SectionedSheet>
      <SectionedSheet
        open={settings.open}
        onClose={() => setSettings(closedSheet)}
        title="Settings"
        sections={[]}
        active={settings.section}
        onSelect={(id) => setSettings({ open: true, section: id })}
      >
        <NotAvailable name="Settings" />
      </SectionedSheet>
      <UpdateToast update={update} dismissed={dismissedToast} dismiss={setDismissedToast} />
    </div>
  );
}

type ViewContext = { threadToOpen: string | null; clearThread: () => void; questFocus: string | null; mailboxes: number | null };

// The current view by id; any id the table does not know shows Chat.
function renderView(view: string, _context: ViewContext): ReactNode {
  if (view === "task") return <NotAvailable name="The task view" />;
  const row = railViews.find((v) => v.id === (view as ViewId)) ?? railViews.find((v) => v.id === "chat")!;
  return <NotAvailable key={row.id} name={row.label} />;
}
