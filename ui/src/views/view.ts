// What a view is to the page shell: its definition (id, label, place in the rail, rail count,
// drawing and palette entries), what the shell hands every view, and the palette's entry record.
// The shell builds what it hands to these shapes, so the views need nothing of the shell's own.
// Each folder under views/ exports one definition; views/registry.ts lists them.

import type { ReactNode } from "react";
import type { AiConfig, LocalModelStatus, Route, RouteStatus, WorkspaceStatus } from "../commands/generated";
import type { PageAgent } from "../lib/agents";
import type { AgentRoster } from "../lib/roster";
import type { PageTask, TaskList } from "../lib/tasks";
import type { Health } from "../lib/useCommand";
import type { ChainDriver } from "../parts/RunPanel";

// A way into a view from elsewhere, with what the view should bring forward. The shell keeps the
// newest intent of each view until the view took it; `seq` grows with every intent given.
export type NavIntent =
  | { view: "mail"; thread: string }
  // Every mailbox's mail searched for the text.
  | { view: "mail"; search: string }
  | { view: "quests"; quest: string }
  // One ask of the ledger, in view and focused.
  | { view: "suggested"; ask: string }
  // The composer takes the focus; the chat takes none of these, so it focuses on every later
  // opening too.
  | { view: "chat" }
  // A new agent's form opens.
  | { view: "agents"; draft: true };

export type IntentView = NavIntent["view"];
export type Intents = { [V in IntentView]?: Extract<NavIntent, { view: V }> & { seq: number } };

// What the shell keeps of the things several views share, each made by one of the shell's hooks
// to the shape the views read here.

// The attached folder the agents work in.
export type FolderState = {
  folder: WorkspaceStatus | null;
  // False until the stored folder has been attached again, or found missing.
  settled: boolean;
  attaching: boolean;
  error: string | null;
  attach: () => void;
  // Attaches the folder at a path typed on the page, where no dialog can choose one (serve mode).
  attachPath: (path: string) => void;
  detach: () => void;
  // Reads the attached folder's status again (after an agent wrote into it); failures keep it.
  reread: () => void;
};

// The local model server's models and the one chosen to chat with.
export type ModelsState = {
  models: string[];
  selected: string | null;
  health: Health;
  // The failure of the newest read, as the command said it.
  error: string | null;
  select: (name: string) => void;
  refresh: () => void;
};

// The local model server's status as the set-up reads it. `refusal`: why the last press of the
// set-up button was refused, in the program's words, until the next press.
export type ReaderState = { status: LocalModelStatus | null; refusal: string | null; setUp: () => void; refresh: () => void };

// The founder's tasks, the task form and the driver of agent runs on them.
export type TaskForm = { task: PageTask; listed: boolean };

export type TaskWork = {
  list: TaskList;
  // The task the one-task view shows.
  taskId: string | null;
  openTask: (id: string) => void;
  // The task form, while it is open.
  form: TaskForm | null;
  editTask: (task: PageTask) => void;
  newTask: () => void;
  closeForm: () => void;
  // The listed task by id; null when the list does not hold it.
  listed: (id: string) => PageTask | null;
  discardRun: (taskId: string) => void;
  signIn: () => void;
  // The local model server answers and a local model is selected: runs may start.
  canStart: boolean;
  chain: ChainDriver;
};

// The state and actions of the shell that views draw from: what several views share, or what the
// frame itself reads. A view takes what it needs and derives its own inputs from it.
export type ShellContext = {
  view: string;
  // Grows each time the founder comes back to this page's views from elsewhere (another window or
  // tab of Kelm, the Integrations sheet, where mailboxes come and go): what is read on it is read
  // again.
  returns: number;
  show: (view: string) => void;
  // Shows the view the intent names and keeps the intent for it.
  go: (intent: NavIntent) => void;
  intents: Intents;
  // The view took its intent.
  taken: (view: IntentView) => void;
  // Whatever the view keeps for as long as the frame lives, made on the first ask for its key.
  keep: <T>(key: KeepKey<T>) => T;
  localOnly: boolean;
  // Serve mode: the page is open in a browser, not in the program's window, so nothing here can
  // show a dialog or open a file on the computer the program runs on.
  serve: boolean;
  signedIn: boolean;
  // The signed-in founder's address; null without one.
  email: string | null;
  // Opens the Settings sheet at one of its sections.
  openSettings: (section: string) => void;
  // Opens the Integrations sheet at one of its sections.
  openIntegrations: (section: string) => void;
  // Called each time the Integrations sheet closes, where mailboxes and models are connected.
  onIntegrationsClosed: (listener: () => void) => () => void;
  // The signed-in organisation's id, else the local index's account.
  account: string | null;
  // The signed-in organisation's id; null when not signed in.
  org: string | null;
  // The local index's mail account, else the account.
  mailAccount: string | null;
  agents: PageAgent[];
  // The roster; archiving through it also moves the chat off a retired agent.
  roster: AgentRoster;
  // Called with each agent retired through the roster.
  onRetired: (listener: (agentId: string) => void) => () => void;
  activeAgent: string;
  chatWith: (agentId: string) => void;
  // The signed-in session's permission scopes; null while no session is confirmed.
  scopes: string[] | null;
  // The founder's addresses as the session and the index know them.
  ownerEmails: string[];
  signIn: () => void;
  // Inside the application: signed in, or in local-only mode.
  inside: boolean;
  ai: AiConfig | null;
  // Where chat goes, and the chat action's model when it is not local.
  chat: { route: Route; remoteModel: string | null };
  // Where agents run: the agents action's route ("kelm" while it still needs a choice), else the
  // chat route; its model counts only off this machine.
  agentsRoute: Route;
  models: ModelsState;
  reader: ReaderState;
  folder: FolderState;
  routes: RouteStatus[];
  // Chooses where every action runs.
  chooseRoute: (route: Route, model: string | null) => void;
  // Why the last choice of where the models run did not take, in the command's own words.
  routeRefusal: string | null;
  tasks: TaskWork;
};

// A slot of a view's kept state: `make` runs once per frame, given the shell as it first asks.
export type KeepKey<T> = { make: (shell: ShellContext) => T };

export type PaletteEntry = {
  id: string;
  label: string;
  group: string;
  hint?: string;
  keywords: string;
  active: boolean;
  run: () => void;
};

export type RailPlace = {
  // Entries are drawn by ascending order; spaced by ten so a new view fits between two.
  order: number;
  // The heading of the rail group the entry sits in; entries without one share the unnamed group.
  section?: string;
  // The badge: called as a hook on every render of the frame, so it may read through commands.
  // Without it the count is 0. A count is drawn only when above 0.
  useCount?: (shell: ShellContext) => number;
  // Whether the entry is in the rail; always when absent.
  shown?: (count: number, shell: ShellContext) => boolean;
};

export type ViewDefinition = {
  id: string;
  label: string;
  // Absent for a view reached only from another one.
  rail?: RailPlace;
  // The rail entry marked while this view shows, when it has none of its own.
  marks?: string;
  render: (shell: ShellContext) => ReactNode;
  // The view's own palette entries; `count` is its rail count.
  palette?: (shell: ShellContext, count: number) => PaletteEntry[];
  // What the view draws over whichever view shows (a form opened from the rail, say).
  sheet?: (shell: ShellContext) => ReactNode;
  // A view may open by itself once per page life, before the founder went anywhere: "open" now,
  // "spent" when its moment passed, "wait" while it cannot tell.
  opensItself?: (shell: ShellContext) => "wait" | "open" | "spent";
};
