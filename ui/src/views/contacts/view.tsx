// People: the people the founder deals with.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const contactsView: ViewDefinition = {
  id: "contacts",
  label: "People",
  rail: { order: 90 },
  render: () => <NotAvailable name="People" />,
};
