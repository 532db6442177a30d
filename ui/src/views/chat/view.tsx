// Chat: a conversation with one agent at a time. The palette offers a chat with each agent.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { PaletteEntry, ViewDefinition } from "../view";

export const chatView: ViewDefinition = {
  id: "chat",
  label: "Chat",
  rail: { order: 80 },
  render: () => <NotAvailable name="Chat" />,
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
