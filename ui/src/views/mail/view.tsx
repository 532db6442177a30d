// Mail: the founder's mail, newest first, and one conversation at a time.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const mailView: ViewDefinition = {
  id: "mail",
  label: "Mail",
  rail: { order: 30 },
  render: () => <NotAvailable name="Mail" />,
};
