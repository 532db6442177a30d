// The day: the morning brief and what is waiting today.

import type { ViewDefinition } from "../view";
import { DayView } from "./DayView";

export const dayView: ViewDefinition = {
  id: "day",
  label: "The day",
  rail: { order: 20 },
  render: (shell) => (
    <DayView
      scopes={shell.scopes}
      localOnly={shell.localOnly}
      account={shell.mailAccount}
      signIn={shell.signIn}
      show={shell.show}
    />
  ),
};
