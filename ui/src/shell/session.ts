// Who the founder is to the page: the account-service session, the local index's identity, and
// the names and phrases shown for them.

import { useCallback, useEffect, useRef, useState } from "react";
import type { IndexIdentity, SessionStatus } from "../commands/generated";
import { createAccount, readLocalIdentity, readSession, signIn, signOut } from "../commands/shell";
import { useEvent } from "../bridge/useEvent";
import { errorText } from "../lib/errors";
import { useCommand } from "../lib/useCommand";

export const signedOutSession: SessionStatus = {
  signedIn: false,
  account: null,
  offline: false,
  wantedScopes: [],
  localOnly: false,
};

export const emptyIdentity: IndexIdentity = { account: null, mailAccount: null, ownerEmails: [], mailbox: null };

const scopePhrases: Record<string, string> = {
  "kelm.me.read": "know who you are",
  "kelm.chat": "talk with you",
  "kelm.brief.read": "give you the morning brief",
  "kelm.email.read": "read your mail",
  "kelm.calendar.read": "read your calendar",
  "kelm.contacts.read": "know the people you deal with",
  "kelm.tasks.read": "see your tasks",
  "kelm.tasks.write": "do work you delegate",
  "kelm.devices.read": "see which of your computers run Kelm",
  "kelm.devices.write": "add this computer to your devices",
  "kelm.sync.read": "bring what Kelm wrote on your other computers here",
  "kelm.sync.write": "keep what Kelm writes here on your other computers",
};

export function scopePhrase(scope: string): string {
  return scopePhrases[scope] ?? scope;
}

// The wanted scopes the account lacks; none while its scope list is unknown.
export function missingScopes(session: SessionStatus): string[] {
  const granted = session.account?.scopes;
  if (!granted) return [];
  return session.wantedScopes.filter((scope) => !granted.includes(scope));
}

export function missingScopesPhrase(missing: readonly string[]): string {
  const phrases = missing.map(scopePhrase);
  if (phrases.length === 0) return "";
  if (phrases.length === 1) return phrases[0]!;
  if (phrases.length === 2) return `${phrases[0]} and ${phrases[1]}`;
  return `${phrases[0]}, ${phrases[1]} and ${phrases.length - 2} more`;
}

export function machineLabel(identity: IndexIdentity): string {
  const mailbox = identity.mailbox;
  if (!mailbox) return "This machine";
  const name = mailbox.name?.trim();
  if (name) return name;
  const at = mailbox.address.indexOf("@");
  if (at > 0) {
    const words = mailbox.address
      .slice(0, at)
      .split(/[._\-+]/)
      .filter((w) => w !== "")
      .map((w) => w.charAt(0).toUpperCase() + w.slice(1));
    if (words.length > 0) return words.join(" ");
  }
  return mailbox.address;
}

export function displayName(session: SessionStatus, identity: IndexIdentity): string {
  if (session.localOnly) return machineLabel(identity);
  if (session.offline) return "Signed in";
  const user = session.account?.user;
  if (session.account) return user?.name?.trim() || user?.email || "Not signed in";
  return "Not signed in";
}

export function addressLine(session: SessionStatus, identity: IndexIdentity): string {
  if (session.localOnly) return identity.mailbox?.address ?? "";
  return session.account?.user?.email ?? "";
}

export function statusTag(session: SessionStatus): string | null {
  if (session.localOnly) return "on this machine";
  if (session.offline) return "offline";
  return null;
}

export type SignUpRoute = "in_app" | "web" | null;

export type SessionState = {
  session: SessionStatus;
  busy: boolean;
  checking: boolean;
  creating: boolean;
  error: string | null;
  signUpRoute: SignUpRoute;
  in: boolean;
  chatCapable: boolean;
  refresh: () => void;
  signIn: () => void;
  createAccount: () => void;
  signOut: () => void;
};

export function useSession(): SessionState {
  const [session, setSession] = useState<SessionStatus>(signedOutSession);
  const [busy, setBusy] = useState(true);
  const [checking, setChecking] = useState(true);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signUpRoute, setSignUpRoute] = useState<SignUpRoute>(null);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const refresh = useCallback(() => {
    setBusy(true);
    readSession()
      .then((answer) => {
        if (!shown.current) return;
        setSession(answer);
        setError(null);
      })
      .catch((e: unknown) => {
        if (shown.current) setError(errorText(e));
      })
      .finally(() => {
        if (!shown.current) return;
        setBusy(false);
        setChecking(false);
      });
  }, []);

  useEffect(() => {
    refresh();
  }, [refresh]);

  useEvent("kelm://index-synced", (event) => {
    if (event.payload?.ok === true) refresh();
  });

  useEvent("kelm://signed-in", (event) => {
    if (event.payload?.ok === true) refresh();
    else setError(event.payload?.error || "Sign-in did not complete.");
  });

  const startSignIn = useCallback(() => {
    setError(null);
    signIn().catch((e: unknown) => {
      if (shown.current) setError(errorText(e));
    });
  }, []);

  const startCreateAccount = useCallback(() => {
    setError(null);
    setCreating(true);
    createAccount()
      .then((route) => {
        if (shown.current) setSignUpRoute(route === "in_app" ? "in_app" : "web");
      })
      .catch((e: unknown) => {
        if (shown.current) setError(errorText(e));
      })
      .finally(() => {
        if (shown.current) setCreating(false);
      });
  }, []);

  const endSession = useCallback(() => {
    signOut()
      .catch((e: unknown) => {
        if (shown.current) setError(errorText(e));
      })
      .finally(() => {
        if (!shown.current) return;
        setSession((old) => ({ ...old, signedIn: false, account: null, offline: false }));
      });
  }, []);

  return {
    session,
    busy,
    checking,
    creating,
    error,
    signUpRoute,
    in: session.signedIn || session.localOnly,
    chatCapable: session.signedIn,
    refresh,
    signIn: startSignIn,
    createAccount: startCreateAccount,
    signOut: endSession,
  };
}

// The local index's identity: read at start and after every background pass. Without an answer,
// and after a failed read, it is the empty identity.
export function useLocalIdentity(): IndexIdentity {
  const read = useCommand(readLocalIdentity, []);
  useEvent("kelm://pass-ran", read.reload);
  return (read.error ? null : read.data) ?? emptyIdentity;
}
