// People: the people the founder deals with, from the account service's contacts.

import type { ViewDefinition } from "../view";
import { PeopleView } from "./PeopleView";

export const peopleView: ViewDefinition = {
  id: "contacts",
  label: "People",
  rail: { order: 90 },
  render: (shell) => <PeopleView scopes={shell.scopes} localOnly={shell.localOnly} signIn={shell.signIn} />,
};
