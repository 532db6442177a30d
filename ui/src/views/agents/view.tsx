// Agents: the founder's agents; the rail counts the roster.

import type { ViewDefinition } from "../view";
import { AgentsView } from "./AgentsView";

export const agentsView: ViewDefinition = {
  id: "agents",
  label: "Agents",
  rail: { order: 110, useCount: (shell) => shell.agents.length },
  render: (shell) => <AgentsView {...shell.agentsPage} chatWith={shell.chatWith} />,
  palette: (shell) => [
    {
      id: "make:agent",
      label: "New agent",
      group: "Make",
      keywords: "create prompt persona custom",
      active: false,
      run: () => {
        shell.show("agents");
        shell.agentsPage.requestDraft();
      },
    },
  ],
};
