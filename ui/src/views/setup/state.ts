// What the Set up view keeps while the frame lives: whether the founder took it out of the rail
// (remembered in the page's storage across page lives) and how many mailboxes this computer reads.
// Its rail entry, palette entry, drawing and opening read it through the view's definition; the
// rail count's hook subscribes the frame to it, so each change draws the frame again.

import { useEffect, useSyncExternalStore } from "react";
import { readMailAccounts } from "../../commands/shell";
import { readStored, storedNames, writeStored } from "../../lib/storedState";
import type { KeepKey, ShellContext } from "../view";

export type SetupState = {
  // Taken out of the rail; the palette still offers the view while steps remain.
  dismissed: boolean;
  // The connected mailboxes: a set-up fact, not a rail count. Null while outside the application
  // or before the first answer; a failed read keeps the last one.
  mailboxes: number | null;
};

export class SetupStore {
  private state: SetupState = { dismissed: readStored(storedNames.setupDismissed, false), mailboxes: null };
  private readonly listeners = new Set<() => void>();
  private inside = false;
  // Only the newest read's answer counts.
  private generation = 0;

  readonly snapshot = (): SetupState => this.state;

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  dismiss(): void {
    writeStored(storedNames.setupDismissed, true);
    this.update({ dismissed: true });
  }

  // Reads the mailboxes while inside the application; outside it forgets them.
  follow(inside: boolean): void {
    this.inside = inside;
    this.readMailboxes();
  }

  // Connecting or removing a mailbox happens in the Integrations sheet: once it closed, the count
  // is read again.
  readMailboxes(): void {
    const mine = ++this.generation;
    if (!this.inside) {
      this.update({ mailboxes: null });
      return;
    }
    readMailAccounts().then(
      (list) => {
        if (mine === this.generation) this.update({ mailboxes: list.length });
      },
      () => {},
    );
  }

  private update(change: Partial<SetupState>): void {
    const next = { ...this.state, ...change };
    if (next.dismissed === this.state.dismissed && next.mailboxes === this.state.mailboxes) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

const kSetupStore: KeepKey<SetupStore> = {
  make: (shell) => {
    const store = new SetupStore();
    shell.onIntegrationsClosed(() => store.readMailboxes());
    return store;
  },
};

export function setupStore(shell: ShellContext): SetupStore {
  return shell.keep(kSetupStore);
}

// The state as it is now, for what is not a hook (the rail's and palette's entries, the drawing).
export function setupState(shell: ShellContext): SetupState {
  return setupStore(shell).snapshot();
}

// The state, following the shell's inside and drawing the caller again when it changes.
export function useSetupState(shell: ShellContext): SetupState {
  const store = setupStore(shell);
  const { inside } = shell;
  useEffect(() => store.follow(inside), [store, inside]);
  return useSyncExternalStore(store.subscribe, store.snapshot);
}
