// The day: the morning brief and what is waiting today.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const dayView: ViewDefinition = {
  id: "day",
  label: "The day",
  rail: { order: 20 },
  render: () => <NotAvailable name="The day" />,
};
