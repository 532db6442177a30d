// The commands of the Mail view, the conversation view and the progress panel: one wrapper each,
// a fresh argument object with camelCase keys, the promise of the call returned unchanged.

import { Channel, invokeRaw } from "../../bridge/bridge";
import type { EmailListItem, MailboxFacets, MailboxFilter, MailboxSize } from "./logic";

export type EmailDetail = {
  id: string;
  thread_id: string;
  subject: string | null;
  from: { email: string; name: string | null; contact_id?: string | null };
  received_at: string;
  body_text?: string | null;
  body_html?: string | null;
  body_state?: string | null;
  body_purged_at?: string | null;
  is_read?: boolean;
  is_starred?: boolean;
  has_attachments?: boolean;
};

export type ChainView = {
  id: string;
  title: string | null;
  summary: string | null;
  summaryModel: string | null;
  messageCount: number;
  pendingMessages: number;
};

// A stored message as the chain read answers it (camelCase, unlike the list's rows).
export type ChainMessage = {
  id: string;
  threadId: string;
  subject: string | null;
  fromEmail: string;
  fromName: string | null;
  receivedAt: string;
  snippet: string | null;
  intent: string | null;
  urgency: string | null;
  needsReply: boolean | null;
};

export type ChainWithMessages = { chain: ChainView; messages: ChainMessage[] };

export type ContactDetail = {
  name?: string | null;
  role?: string | null;
  company?: string | null;
  headline?: string | null;
  tags?: string[] | null;
  notes?: string | null;
  linkedin_url?: string | null;
};

export type PassStatusEntry = { key: string; lastRunAt: string | null; lastOk: boolean | null; lastOutcome: string | null };

export const readMailbox = (filter: MailboxFilter, before: { at: string; id: string } | null) =>
  invokeRaw(
    "index_mailbox",
    before ? { limit: 200, beforeAt: before.at, beforeId: before.id, filter } : { limit: 200, filter },
  ) as Promise<EmailListItem[]>;
// `account`: one connected mailbox, or null for the one the rest of Kelm reads.
const ofAccount = (account: string | null) => (account === null ? {} : { account });
export const readMailboxSize = (account: string | null) => invokeRaw("index_mailbox_size", ofAccount(account)) as Promise<MailboxSize>;
export const readMailboxFacets = (account: string | null) => invokeRaw("index_mailbox_facets", ofAccount(account)) as Promise<MailboxFacets>;
export const syncIndex = () => invokeRaw("index_sync", { full: false, onEvent: new Channel() });
export type MailAccount = { id: string; provider: string; address: string; lastSyncAt: string | null; imapHost: string | null };
export const listMailAccounts = () => invokeRaw("mail_accounts") as Promise<MailAccount[]>;
// `onProgress` sees the ingest's progress records as they come.
export const syncLocalMail = (onProgress: (record: unknown) => void = () => {}) =>
  invokeRaw("mail_sync_local", { onEvent: new Channel(onProgress) });
export const readPassStatus = () => invokeRaw("pass_status") as Promise<PassStatusEntry[]>;
export const readMailProgress = (account: string | null = null) => invokeRaw("mail_progress", ofAccount(account));
export const readDoing = () => invokeRaw("kelm_doing");
export const readEmail = (id: string) => invokeRaw("email", { id }) as Promise<EmailDetail>;
export const readChainOf = (messageId: string) => invokeRaw("index_chain_of", { messageId }) as Promise<ChainView | null>;
export const readChain = (id: string) => invokeRaw("index_chain", { id }) as Promise<ChainWithMessages | null>;
export const forgetChain = (id: string) => invokeRaw("index_forget", { scope: "chain", id });
export const readContact = (id: string) => invokeRaw("contact", { id }) as Promise<ContactDetail>;
export const openExternal = (url: string) => invokeRaw("open_external", { url });
