// Set up: the steps Kelm's work on this computer needs. The rail offers it while steps remain and
// the founder has not taken it out of the rail; after that the palette still finds it. It opens by
// itself once, on the day view, when every step is known and some remain.

import { openExternal } from "../../commands/shell";
import { kOllamaDownloadPage } from "../../lib/models";
import type { ShellContext, ViewDefinition } from "../view";
import type { SetupState } from "./state";
import { setupState, setupStore, useSetupState } from "./state";
import type { SetupFacts } from "./steps";
import { autoOpen, questAgent, stillToDo } from "./steps";
import { SetupView } from "./SetupView";

function setupFacts({ folder, routes, reader }: ShellContext, { mailboxes }: SetupState): SetupFacts {
  return {
    folder: folder.settled ? folder.folder !== null : null,
    routes: routes.length > 0 ? routes : null,
    mailboxes,
    reader: reader.status,
  };
}

export const setupView: ViewDefinition = {
  id: "setup",
  label: "Set up",
  rail: {
    order: 10,
    // Called on every render of the frame: reading the view's state here draws the frame again
    // whenever it changes.
    useCount: (shell) => {
      const state = useSetupState(shell);
      return stillToDo(setupFacts(shell, state));
    },
    shown: (count, shell) => count > 0 && !setupState(shell).dismissed,
  },
  render: (shell) => (
    <SetupView
      email={shell.email}
      localOnly={shell.localOnly}
      facts={setupFacts(shell, setupState(shell))}
      folder={shell.folder.folder}
      attaching={shell.folder.attaching}
      folderError={shell.folder.error}
      chatRoute={shell.chat.route}
      quests={questAgent(shell.ai)}
      attach={shell.folder.attach}
      serve={shell.serve}
      attachPath={shell.folder.attachPath}
      pickRoute={(route) => shell.chooseRoute(route, null)}
      // The button names the mail, so the sheet opens on its Mail section whatever it showed last.
      connectMail={() => shell.openIntegrations("mail")}
      setUpReader={shell.reader.setUp}
      readerRefusal={shell.reader.refusal}
      routeRefusal={shell.routeRefusal}
      getReader={() => {
        openExternal(kOllamaDownloadPage).catch(() => {});
      }}
      dismiss={() => {
        setupStore(shell).dismiss();
        shell.show("day");
      }}
    />
  ),
  palette: (shell, count) =>
    count > 0 && setupState(shell).dismissed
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
  opensItself: (shell) => {
    const state = setupState(shell);
    return autoOpen(setupFacts(shell, state), shell.inside, state.dismissed, shell.view);
  },
};
