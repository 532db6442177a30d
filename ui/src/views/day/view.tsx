// The day: the morning brief and what is waiting today.

import type { ViewDefinition } from "../view";
import { readerReady } from "../../lib/models";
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
      reader={shell.reader.status === null ? null : readerReady(shell.reader.status)}
      signIn={shell.signIn}
      returns={shell.returns}
      show={(view, ask) => (ask ? shell.go({ view: "suggested", ask }) : shell.show(view))}
    />
  ),
};
