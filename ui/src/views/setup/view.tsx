// Set up: the steps Kelm's work on this computer needs. The rail offers it while steps remain and
// the founder has not taken it out of the rail; after that the palette still finds it.

import type { ViewDefinition } from "../view";
import { SetupView } from "./SetupView";
import { stillToDo } from "./steps";

export const setupView: ViewDefinition = {
  id: "setup",
  label: "Set up",
  rail: {
    order: 10,
    useCount: (shell) => stillToDo(shell.setup.facts),
    shown: (count, shell) => count > 0 && !shell.setupDismissed,
  },
  render: (shell) => <SetupView {...shell.setup} />,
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
