// What a view is to the page shell: its definition (id, label, place in the rail, rail count,
// drawing and palette entries), what the shell hands every view, and the palette's entry record.
// Each folder under views/ exports one definition; views/registry.ts lists them.

import type { ReactNode } from "react";
import type { PageAgent } from "../lib/agents";
import type { SetupInputs } from "./setup/SetupView";
import type { AgentsInputs } from "./agents/AgentsView";
import type { PageTask, TaskList } from "../lib/tasks";
import type { WorkspaceStatus } from "../commands/generated";
import type { ChainDriver } from "../parts/RunPanel";
import type { ChatInputs } from "./chat/useChat";

// The state and actions of the shell that views draw from. A view takes what it needs.
export type ShellContext = {
  view: string;
  show: (view: string) => void;
  localOnly: boolean;
  signedIn: boolean;
  // Opens the Settings sheet at one of its sections.
  openSettings: (section: string) => void;
  // The signed-in organisation's id, else the local index's account.
  account: string | null;
  // The local index's mail account, else the account.
  mailAccount: string | null;
  agents: PageAgent[];
  activeAgent: string;
  chatWith: (agentId: string) => void;
  setupDismissed: boolean;
  threadToOpen: string | null;
  clearThread: () => void;
  // The quest a clicked notification brings forward, until the Quests view took it.
  questFocus: string | null;
  clearQuestFocus: () => void;
  mailboxes: number | null;
  // The signed-in session's permission scopes; null while no session is confirmed.
  scopes: string[] | null;
  // The founder's addresses, lower-cased, without duplicates.
  owner: string[];
  signIn: () => void;
  // What the set-up view draws from and does; its rail count is the number of steps still open.
  setup: SetupInputs;
  agentsPage: Omit<AgentsInputs, "chatWith"> & { requestDraft: () => void };
  // What the Chat view draws from: the active agent, its open conversation and where it goes.
  chatPage: ChatInputs;
  tasksPage: {
    list: TaskList;
    // The task the task view shows.
    taskId: string | null;
    openTask: (id: string) => void;
    editTask: (task: PageTask) => void;
    newTask: () => void;
    signIn: () => void;
    // The local model server answers and a local model is selected: runs may start.
    canStart: boolean;
    // The page's driver of agent runs on tasks, bound to the task list and the roster.
    chain: ChainDriver;
    folder: WorkspaceStatus | null;
  };
};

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
};
