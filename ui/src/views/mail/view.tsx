// Mail: the founder's mail, newest first, and one conversation at a time.

import type { ShellContext, ViewDefinition } from "../view";
import { ownerSet } from "./logic";
import { MailView } from "./MailView";

// The shell's newest way into Mail: a conversation to open, or a text to search for (with its
// sequence number, so the same text asked again searches again).
function mailIntent({ intents }: ShellContext): { thread: string | null; search: { text: string; seq: number } | null } | null {
  const intent = intents.mail;
  if (!intent) return null;
  return "thread" in intent ? { thread: intent.thread, search: null } : { thread: null, search: { text: intent.search, seq: intent.seq } };
}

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
      openThreadId={mailIntent(shell)?.thread ?? null}
      searchFor={mailIntent(shell)?.search ?? null}
      onThreadOpened={() => shell.taken("mail")}
    />
  ),
};
