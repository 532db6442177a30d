// Set up: the steps Kelm's work on this computer needs. The rail offers it while steps remain and
// the founder has not taken it out of the rail; after that the palette still finds it.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const setupView: ViewDefinition = {
  id: "setup",
  label: "Set up",
  // TODO: count the set-up steps still to do; without a count the entry stays out of the rail.
  rail: { order: 10, shown: (count, shell) => count > 0 && !shell.setupDismissed },
  render: () => <NotAvailable name="Set up" />,
  palette: (shell, count) =>
    count > 0 && shell.setupDismissed
      ? [
          {
            id: "view:setup",
            label: "Set up",
            group: "Go to",
            hint: `${count} still to do`,
            keywords: "setup folder model mailbox ollama onboarding first run",
            active: shell.view === "setup",
            run: () => shell.show("setup"),
          },
        ]
      : [],
};
