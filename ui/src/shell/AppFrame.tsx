// The application frame: the rail of views with its counts, the account row, the clock, the
// palette, the sheets and the update toast. It owns the state several views share and routes
// notification clicks. The views, with their rail places, counts and palette entries, are those
// of views/registry.ts.

import type { ReactNode } from "react";
import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Weather } from "../commands/shell";
import type { IndexIdentity, Route } from "../commands/generated";
import { chooseRouteForAll, noteView, openExternal, readMailAccounts, signIn } from "../commands/shell";
import { invoke } from "../bridge/bridge";
import { useEvent } from "../bridge/useEvent";
import { agentById, chiefOfStaff, defaultAgent, displayOrder } from "../lib/agents";
import { resumeTask, runPlan, useTaskRunChain } from "../lib/chains";
import { ConversationStore } from "../views/chat/conversations";
import { agentRoute, isChiefOfStaff } from "../views/chat/destination";
import { useAgentRoster } from "../lib/roster";
import type { PageTask } from "../lib/tasks";
import type { ChainDriver } from "../parts/RunPanel";
import { newTask, useTaskList, useTaskRunStore } from "../lib/tasks";
import { TaskForm } from "../views/tasks/TaskForm";
import { openModalCount } from "../lib/Modal";
import { NavList } from "../lib/NavList";
import { useStoredState } from "../lib/storedState";
import { useCommand } from "../lib/useCommand";
import { IntegrationsSheet } from "../integrations/IntegrationsSheet";
import { ownerSet } from "../views/mail/logic";
import { kFallbackView, views } from "../views/registry";
import type { ShellContext } from "../views/view";
import { AccountRow } from "./AccountRow";
import { Clock } from "./Clock";
import { useAttachedFolder } from "./folder";
import { errorText } from "../lib/errors";
import { chatRoute, useAiConfig, useLocalModels, useUpdateState } from "./hooks";
import { noticeAction } from "./notice";
import { Palette } from "./Palette";
import { paletteEntries } from "./palette";
import { SettingsSheet } from "../settings/SettingsSheet";
import type { SessionState } from "./session";
import { UpdateToast } from "./UpdateToast";
import { railCurrent, railEntries, railGroups, useRailCounts } from "./rail";
import { useScrollGuard } from "./scrollGuard";
import { kOllamaDownloadPage, useReaderStatus } from "./reader";
import type { SetupFacts } from "../views/setup/steps";
import { readerReady } from "../lib/models";
import { autoOpen, questAgent } from "../views/setup/steps";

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

export function AppFrame({ session, identity, weather }: Props) {
  const [view, setView] = useState<string>("day");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [integrations, setIntegrations] = useState<Sheet>(closedSheet);
  const [settings, setSettings] = useState<Sheet>(closedSheet);
  const [threadToOpen, setThreadToOpen] = useState<string | null>(null);
  const [questFocus, setQuestFocus] = useState<string | null>(null);
  const [activeAgent, setActiveAgent] = useStoredState<string>("activeAgent", defaultAgent.id);
  const [setupDismissed, setSetupDismissed] = useStoredState<boolean>("setupDismissed", false);
  // The set-up view opens by itself at most once per page life.
  const setupChance = useRef(true);
  const [dismissedToast, setDismissedToast] = useState<string | null>(null);

  const update = useUpdateState();
  const ai = useAiConfig();
  const chat = chatRoute(ai.config);
  const chatAction = ai.config?.actions.find((a) => a.id === "chat") ?? null;
  const models = useLocalModels(chatAction);
  const [draftRequest, setDraftRequest] = useState(0);
  // The open conversation of each agent, for as long as the page lives.
  const [conversations] = useState(() => new ConversationStore());
  const [chatFocus, setChatFocus] = useState(0);
  const folder = useAttachedFolder();
  // Why the last choice of where the models run did not take, in the command's own words.
  const [routeError, setRouteError] = useState<string | null>(null);

  const s = session.session;
  const account = s.account?.org?.id ?? identity.account;
  const mailAccount = identity.mailAccount ?? account;
  const localOnly = s.localOnly;
  const roster = useAgentRoster(account);
  const agents = useMemo(() => displayOrder(roster.agents), [roster.agents]);
  const taskRuns = useTaskRunStore();
  const taskList = useTaskList(s.account?.scopes ?? null, agents, taskRuns);
  const [taskId, setTaskId] = useState<string | null>(null);
  const [taskForm, setTaskForm] = useState<{ task: PageTask; listed: boolean } | null>(null);
  // Where agents run: the agents action's route ("kelm" while it still needs a choice), else the
  // chat route; its model counts only off this machine.
  const agentsAction = ai.config?.actions.find((a) => a.id === "agents") ?? null;
  const agentsRoute: Route = agentsAction ? (agentsAction.needsChoice ? "kelm" : agentsAction.route) : chat.route;
  const agentsModel = agentsAction && agentsAction.route !== "local" ? agentsAction.model : null;
  const chatAgent = agentById(agents, activeAgent);
  const chief = isChiefOfStaff(chatAgent);
  const chatToCloud = s.signedIn && chief && (agentRoute(chatAgent) ?? chat.route) === "kelm";

  useEffect(() => {
    noteView(view).catch(() => {});
  }, [view]);

  // A set-up fact, not a rail count: null while signed out; a failed read keeps the last one.
  const mailboxCount = useCommand(session.in ? () => readMailAccounts().then((list) => list.length) : null, [
    session.in,
    integrations.open,
  ]);
  const mailboxes = mailboxCount.data ?? null;
  const reader = useReaderStatus(session.in, view === "setup");
  const facts: SetupFacts = {
    folder: folder.settled ? folder.folder !== null : null,
    routes: ai.routes.length > 0 ? ai.routes : null,
    mailboxes,
    reader: reader.status,
  };
  // A reader that just became ready makes the local route answer: read the routes again.
  const ready = readerReady(reader.status);
  const { refresh: refreshAi } = ai;
  // One that stopped answering takes the route's readiness with it.
  const wasReady = useRef(false);
  useEffect(() => {
    if (ready !== wasReady.current) refreshAi();
    wasReady.current = ready;
  }, [ready, refreshAi]);
  // Agent runs on tasks start only while the local model answers and a local model is chosen.
  const canStart = ready && models.selected !== null;
  const { chain, snapshot: chainState } = useTaskRunChain({
    onRun: (id, run) => {
      taskRuns.finishRun(id, run);
      if (run.tools.some((t) => t.name === "write_doc" && t.ok)) folder.reread();
    },
    onProbe: taskRuns.appendProbe,
    onResume: (context) => {
      const resumed = resumeTask(context, taskList.tasks, agents);
      if (resumed === "gone") invoke("chain_clear", { taskId: context.taskId }).catch(() => {});
      return typeof resumed === "object" ? resumed : null;
    },
    workspace: folder.folder?.path ?? null,
    claudeModel: null,
    plan: (agent) => runPlan(agent, { agentsRoute, localModel: models.selected, agentsModel }),
  });
  // The views' side of the driver: the shell finds a task's agent (the chief of staff when it has
  // gone) and moves an open task to doing before its run starts.
  const listed = (id: string) => taskList.tasks.find((t) => t.id === id) ?? null;
  const holderOf = (task: PageTask) => (task.assignee.kind === "agent" ? agentById(agents, task.assignee.agentId) : null);
  const taskChain: ChainDriver = {
    live: chainState.live,
    holds: chainState.holds,
    run: (task) => {
      const agent = holderOf(task);
      if (!agent) return;
      if (task.state === "open") taskList.setState(task.id, "doing");
      chain.start(task.state === "open" ? { ...task, state: "doing" } : task, agent, null);
    },
    stop: (id) => chain.stop(id),
    ask: (id, text) => {
      const task = listed(id);
      const agent = task && holderOf(task);
      if (task && agent) chain.ask(task, agent, text);
    },
    answer: (id, text) => {
      const task = listed(id);
      const agent = task && holderOf(task);
      if (task && agent) chain.answer(task, agent, text);
    },
  };
  const setupMoment = autoOpen(facts, session.in, setupDismissed, view);
  useEffect(() => {
    if (setupMoment === "wait" || !setupChance.current) return;
    setupChance.current = false;
    if (setupMoment === "open") setView("setup");
  }, [setupMoment]);

  // Going somewhere spends the set-up view's chance: it never takes the founder away from a view
  // they chose, even when what it waits for becomes known in the same moment.
  const show = useCallback((next: string) => {
    setupChance.current = false;
    setView(next);
  }, []);

  useEvent("kelm://notice-open", (event) => {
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
      setRouteError(null);
      chooseRouteForAll(route, model)
        .then((config) => ai.setConfig(config))
        .catch((e: unknown) => setRouteError(errorText(e)));
    },
    [ai],
  );

  const shell: ShellContext = {
    view,
    show,
    localOnly,
    signedIn: s.signedIn,
    openSettings: (section) => setSettings({ open: true, section }),
    account,
    mailAccount,
    agents,
    activeAgent,
    chatWith: (id) => {
      setActiveAgent(id);
      show("chat");
      setChatFocus((n) => n + 1);
    },
    setupDismissed,
    threadToOpen,
    clearThread: () => setThreadToOpen(null),
    questFocus,
    clearQuestFocus: () => setQuestFocus(null),
    mailboxes,
    scopes: s.account?.scopes ?? null,
    owner: ownerSet([s.account?.user?.email, ...(s.account?.user?.emails ?? []), ...identity.ownerEmails]),
    signIn: () => {
      signIn().catch(() => {});
    },
    agentsPage: {
      roster: {
        ...roster,
        // A retired agent's conversation is dropped: the chat goes back to the chief of staff.
        archive: async (id) => {
          await roster.archive(id);
          conversations.drop(id);
          if (activeAgent === id) setActiveAgent(chiefOfStaff(roster.agents.filter((a) => a.id !== id)).id);
        },
      },
      org: s.signedIn ? (s.account?.org?.id ?? null) : null,
      localModels: models.models,
      selectedModel: models.selected,
      agentsRoute,
      draftRequest,
      requestDraft: () => setDraftRequest((n) => n + 1),
    },
    chatPage: {
      agent: chatAgent,
      localModels: models.models,
      selectedModel: models.selected,
      chatRoute: chat.route,
      chatModel: chat.remoteModel,
      account,
      health: models.health,
      ollamaInstalled: reader.status ? reader.status.installed : null,
      ollamaCanInstall: reader.status ? reader.status.canInstall : true,
      focusSignal: chatFocus,
      folder: folder.folder,
      folderWritten: folder.reread,
      conversations,
      openAgents: () => show("agents"),
      toCloud: chatToCloud,
      couldCloud: s.signedIn && chief,
      signIn:
        chief && !s.signedIn && !localOnly
          ? () => {
              signIn().catch(() => {});
            }
          : null,
      localOnly,
    },
    tasksPage: {
      list: taskList,
      taskId,
      openTask: (id) => {
        setTaskId(id);
        show("task");
      },
      editTask: (task) => setTaskForm({ task, listed: true }),
      newTask: () => setTaskForm({ task: newTask(), listed: false }),
      signIn: session.signIn,
      canStart,
      chain: taskChain,
      folder: folder.folder,
    },
    setup: {
      email: s.account?.user?.email ?? null,
      localOnly,
      facts,
      folder: folder.folder,
      attaching: folder.attaching,
      folderError: folder.error,
      chatRoute: chat.route,
      quests: questAgent(ai.config),
      attach: folder.attach,
      pickRoute: (route) => chooseRoute(route, null),
      // The button names the mail, so the sheet opens on its Mail section whatever it showed last.
      connectMail: () => setIntegrations({ open: true, section: "mail" }),
      setUpReader: reader.setUp,
      readerRefusal: reader.refusal,
      routeRefusal: routeError,
      getReader: () => {
        openExternal(kOllamaDownloadPage).catch(() => {});
      },
      dismiss: () => {
        setSetupDismissed(true);
        show("day");
      },
    },
  };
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
          <button type="button" className="new-task" onClick={() => setTaskForm({ task: newTask(), listed: false })}>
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
      <Palette open={paletteOpen} onClose={() => setPaletteOpen(false)} entries={entries} />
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
      {taskForm ? (
        <TaskForm
          key={taskForm.task.id}
          task={taskForm.task}
          listed={taskForm.listed}
          agents={agents}
          save={taskList.save}
          dismiss={(id) => taskList.setState(id, "dismissed")}
          openFull={(id) => {
            setTaskId(id);
            show("task");
          }}
          onClose={() => setTaskForm(null)}
          canStart={canStart}
          chain={taskChain}
          run={listed(taskForm.task.id)?.run ?? taskForm.task.run}
          discardRun={taskRuns.discardRun}
        />
      ) : null}
      <UpdateToast update={update} dismissed={dismissedToast} dismiss={setDismissedToast} />
    </div>
  );
}

// The current view by id; an id no view has shows the fallback view.
function renderView(shell: ShellContext): ReactNode {
  const view = views.find((v) => v.id === shell.view) ?? views.find((v) => v.id === kFallbackView)!;
  return <Fragment key={view.id}>{view.render(shell)}</Fragment>;
}
