// Quests: the long-running goals the back end works on run after run.

import type { ViewDefinition } from "../view";
import { QuestsView } from "./QuestsView";

export const questsView: ViewDefinition = {
  id: "quests",
  label: "Quests",
  rail: { order: 70 },
  render: (shell) => (
    <QuestsView
      account={shell.account}
      workspace={shell.folder.folder?.path ?? null}
      focus={shell.intents.quests?.quest ?? null}
      onFocusTaken={() => shell.taken("quests")}
      serve={shell.serve}
    />
  ),
};
