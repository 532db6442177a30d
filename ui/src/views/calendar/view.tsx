// Calendar: the coming events of the account service's calendar.

import type { ViewDefinition } from "../view";
import { CalendarView } from "./CalendarView";

export const calendarView: ViewDefinition = {
  id: "calendar",
  label: "Calendar",
  rail: { order: 40 },
  render: (shell) => <CalendarView scopes={shell.scopes} localOnly={shell.localOnly} signIn={shell.signIn} />,
};
