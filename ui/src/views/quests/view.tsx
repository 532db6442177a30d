// Quests: the long-running goals the back end works on run after run.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const questsView: ViewDefinition = {
  id: "quests",
  label: "Quests",
  rail: { order: 70 },
  render: () => <NotAvailable name="Quests" />,
};
