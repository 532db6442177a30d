// The commands of the Mail view, the conversation view and the progress panel: one wrapper each,
// a fresh argument object with camelCase keys, the promise of the call returned unchanged.

import { Channel, invoke } from "../../bridge/bridge";
import type { MailboxFilter } from "../../commands/generated";

export const readMailbox = (filter: MailboxFilter, before: { at: string; id: string } | null) =>
  invoke("index_mailbox", before ? { limit: 200, beforeAt: before.at, beforeId: before.id, filter } : { limit: 200, filter });
// `account`: one connected mailbox, or null for the one the rest of Kelm reads.
const ofAccount = (account: string | null) => (account === null ? {} : { account });
export const readMailboxSize = (account: string | null) => invoke("index_mailbox_size", ofAccount(account));
export const readMailboxFacets = (account: string | null) => invoke("index_mailbox_facets", ofAccount(account));
export const syncIndex = () => invoke("index_sync", { full: false, onEvent: new Channel() });
// `onProgress` sees the ingest's progress records as they come.
export const syncLocalMail = (onProgress: (record: unknown) => void = () => {}) =>
  invoke("mail_sync_local", { onEvent: new Channel(onProgress) });
export const readMailProgress = (account: string | null = null) => invoke("mail_progress", ofAccount(account));
export const readDoing = () => invoke("kelm_doing");
export const readChainOf = (messageId: string) => invoke("index_chain_of", { messageId });
export const readChain = (id: string) => invoke("index_chain", { id });
export const forgetChain = (id: string) => invoke("index_forget", { scope: "chain", id });
export const readContact = (id: string) => invoke("contact", { id });
