// Memory: what Kelm has learned about the founder, to correct.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const memoryView: ViewDefinition = {
  id: "memory",
  label: "Memory",
  rail: { order: 130 },
  render: () => <NotAvailable name="Memory" />,
};
