// Chat: a conversation with one agent at a time. The palette offers a chat with each agent.

import { agentById } from "../../lib/agents";
import type { KeepKey, PaletteEntry, ShellContext, ViewDefinition } from "../view";
import { ConversationStore } from "./conversations";
import { agentRoute, isChiefOfStaff } from "./destination";
import { ChatView } from "./ChatView";
import type { ChatInputs } from "./useChat";

// The open conversation of each agent, for as long as the page lives; a retired agent's goes with it.
const kConversations: KeepKey<ConversationStore> = {
  make: (shell) => {
    const store = new ConversationStore();
    shell.onRetired((id) => store.drop(id));
    return store;
  },
};

// What the Chat view draws from: the active agent, its open conversation and where it goes.
function chatInputs(shell: ShellContext): ChatInputs {
  const agent = agentById(shell.agents, shell.activeAgent);
  const chief = isChiefOfStaff(agent);
  const status = shell.reader.status;
  return {
    agent,
    localModels: shell.models.models,
    selectedModel: shell.models.selected,
    chatRoute: shell.chat.route,
    chatModel: shell.chat.remoteModel,
    account: shell.account,
    health: shell.models.health,
    ollamaInstalled: status ? status.installed : null,
    ollamaCanInstall: status ? status.canInstall : true,
    focusSignal: shell.intents.chat?.seq ?? 0,
    folder: shell.folder.folder,
    serve: shell.serve,
    folderWritten: shell.folder.reread,
    conversations: shell.keep(kConversations),
    openAgents: () => shell.show("agents"),
    toCloud: shell.signedIn && chief && (agentRoute(agent) ?? shell.chat.route) === "kelm",
    couldCloud: shell.signedIn && chief,
    signIn: chief && !shell.signedIn && !shell.localOnly ? shell.signIn : null,
    localOnly: shell.localOnly,
  };
}

export const chatView: ViewDefinition = {
  id: "chat",
  label: "Chat",
  rail: { order: 80 },
  // A new agent is a new view: its composer, overrides and live run are its own.
  render: (shell) => {
    const inputs = chatInputs(shell);
    return <ChatView key={inputs.agent.id} {...inputs} />;
  },
  palette: (shell) =>
    shell.agents.map((agent) => {
      const entry: PaletteEntry = {
        id: `chat:${agent.id}`,
        label: `Chat with ${agent.name}`,
        group: "Agents",
        keywords: `${agent.name} ask talk message`,
        active: shell.view === "chat" && shell.activeAgent === agent.id,
        run: () => shell.chatWith(agent.id),
      };
      if (agent.role) entry.hint = agent.role;
      return entry;
    }),
};
