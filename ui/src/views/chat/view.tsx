// Chat: a conversation with one agent at a time. The palette offers a chat with each agent.

import type { PaletteEntry, ViewDefinition } from "../view";
import { ChatView } from "./ChatView";

export const chatView: ViewDefinition = {
  id: "chat",
  label: "Chat",
  rail: { order: 80 },
  // A new agent is a new view: its composer, overrides and live run are its own.
  render: (shell) => <ChatView key={shell.chatPage.agent.id} {...shell.chatPage} />,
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
