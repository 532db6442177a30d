// Agents: the founder's agents; the rail counts the roster.

import type { ViewDefinition } from "../view";
import { AgentsView } from "./AgentsView";

export const agentsView: ViewDefinition = {
  id: "agents",
  label: "Agents",
  rail: { order: 110, useCount: (shell) => shell.agents.length },
  render: (shell) => (
    <AgentsView
      roster={shell.roster}
      org={shell.org}
      localModels={shell.models.models}
      selectedModel={shell.models.selected}
      agentsRoute={shell.agentsRoute}
      localOnly={shell.localOnly}
      draftRequest={shell.intents.agents?.seq ?? 0}
      draftTaken={() => shell.taken("agents")}
      chatWith={shell.chatWith}
    />
  ),
  palette: (shell) => [
    {
      id: "make:agent",
      label: "New agent",
      group: "Make",
      keywords: "create prompt persona custom",
      active: false,
      run: () => shell.go({ view: "agents", draft: true }),
    },
  ],
};
