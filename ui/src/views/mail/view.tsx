// Mail: the founder's mail, newest first, and one conversation at a time.

import type { ViewDefinition } from "../view";
import { ownerSet } from "./logic";
import { MailView } from "./MailView";

export const mailView: ViewDefinition = {
  id: "mail",
  label: "Mail",
  rail: { order: 30 },
  render: (shell) => (
    <MailView
      scopes={shell.scopes}
      localOnly={shell.localOnly}
      owner={ownerSet(shell.ownerEmails)}
      onSignIn={shell.signIn}
      openThreadId={shell.intents.mail?.thread ?? null}
      onThreadOpened={() => shell.taken("mail")}
    />
  ),
};
