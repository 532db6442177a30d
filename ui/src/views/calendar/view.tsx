// Calendar: the coming events of the account service's calendar.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const calendarView: ViewDefinition = {
  id: "calendar",
  label: "Calendar",
  rail: { order: 40 },
  render: () => <NotAvailable name="Calendar" />,
};
