// Agents: the founder's agents; the rail counts the roster.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const agentsView: ViewDefinition = {
  id: "agents",
  label: "Agents",
  rail: { order: 110, useCount: (shell) => shell.agents.length },
  render: () => <NotAvailable name="Agents" />,
  palette: (shell) => [
    {
      id: "make:agent",
      label: "New agent",
      group: "Make",
      keywords: "create prompt persona custom",
      active: false,
      run: () => shell.show("agents"),
    },
  ],
};
