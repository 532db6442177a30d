// The Mail view: the founder's mail newest first, grouped by day, narrowed by mailbox, two
// toggles and a search, one conversation open at a time, and beside it how far Kelm has got.

import { startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useEvent } from "../../bridge/useEvent";
import type { CloudPage } from "../../lib/cloud";
import { scopeOf, useCloudList } from "../../lib/cloud";
import { CodeMarks } from "../../lib/CodeMarks";
import { openModalCount } from "../../lib/Modal";
import { SourceNotice } from "../../lib/SourceNotice";
import { count, dayOrTime, fullTimestamp } from "../../lib/texts";
import { errorText } from "../../lib/errors";
import type { EmailsPage, MailAccount, MailboxFacets, MailboxFilter, MailboxRow, MailboxSize, PassStatus } from "../../commands/generated";
import { readMailAccounts, readPassStatus } from "../../commands/shell";
import { Address } from "../../lib/Address";
import { readMailbox, readMailboxFacets, readMailboxSize, syncIndex, syncLocalMail } from "./commands";
import { Conversation } from "./Conversation";
import { MailRows, scrollParent } from "./MailRows";
import type { RowBlock, Toggle } from "./logic";
import {
  appendPage,
  buildFilter,
  chooseSource,
  countLine,
  dayGroups,
  elsewhereLine,
  emptyLine,
  endLine,
  isNarrowing,
  kPageSize,
  mailboxLabel,
  navigationGroups,
  keepSameBlocks,
  mailPassNote,
  mergeFirstPage,
  refreshTrouble,
  rowBlocks,
  sameRows,
  rowTags,
  senderName,
  threadCounts,
  toggles,
  triageNote,
  usefulSummary,
} from "./logic";
import { ProgressColumn, ProgressLine, useMailProgress } from "./Progress";

type Props = {
  scopes: string[] | null;
  localOnly: boolean;
  owner: string[];
  onSignIn: () => void;
  openThreadId: string | null;
  // A text the shell asks to be searched for in all mail, with the sequence number of the ask.
  searchFor: { text: string; seq: number } | null;
  // The view took the shell's ask (a conversation opened or given up on, a search begun).
  onThreadOpened: () => void;
};

// The rows loaded, and the filter they answer: until the rows of a new filter are asked for, those
// of the one before are not its answer.
// `failure` is what a failed read said: a refused search is told to the founder beside the box.
// The longest search the back end takes.
const kMaxSearchLength = 1000;

type Local = { rows: MailboxRow[]; more: boolean; failed: boolean; settled: boolean; of: MailboxFilter | null; failure?: string };

// The first row whose bottom is below the top edge of the list's scrolling column, with the
// distance from that edge to its top and where the column stood; none while the column stands at
// its top, where new mail simply comes into view.
type ReaderAnchor = { id: string; offset: number; scrollTop: number };
function readerAnchor(list: HTMLElement | null): ReaderAnchor | null {
  const scroller = scrollParent(list);
  if (!list || !scroller || scroller.scrollTop <= 0) return null;
  const edge = scroller.getBoundingClientRect().top;
  for (const row of list.querySelectorAll<HTMLElement>(".mail-row")) {
    const box = row.getBoundingClientRect();
    if (box.bottom > edge && row.dataset.id) return { id: row.dataset.id, offset: box.top - edge, scrollTop: scroller.scrollTop };
  }
  return null;
}

// The drawn row of the message, if it is drawn.
function drawnRow(list: HTMLElement | null, id: string): HTMLElement | undefined {
  return [...(list?.querySelectorAll<HTMLElement>(".mail-row") ?? [])].find((r) => r.dataset.id === id);
}

function emailsPage(reply: EmailsPage | null): CloudPage<MailboxRow, null> {
  const r: Partial<EmailsPage> = reply ?? {};
  return { items: Array.isArray(r.emails) ? r.emails : [], next: r.next_cursor ?? null, meta: null };
}

export function MailView({ scopes, localOnly, owner, onSignIn, openThreadId, searchFor, onThreadOpened }: Props) {
  const [mailbox, setMailbox] = useState("inbox");
  const [on, setOn] = useState<Toggle[]>([]);
  const [query, setQuery] = useState("");
  const [field, setField] = useState("");
  const [openThread, setOpenThread] = useState<string | null>(null);
  const [local, setLocal] = useState<Local>({ rows: [], more: false, failed: false, settled: false, of: null });
  const [size, setSize] = useState<MailboxSize | null | undefined>(undefined);
  const [facets, setFacets] = useState<MailboxFacets | null>(null);
  const [triage, setTriage] = useState<PassStatus | null>(null);
  const [mailPass, setMailPass] = useState<PassStatus | null>(null);
  // The connected mailboxes, and the one chosen when there are several (null: the oldest, which
  // the rest of Kelm reads).
  const [accounts, setAccounts] = useState<MailAccount[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const account = chosen !== null && accounts.some((a) => a.id === chosen) ? chosen : null;
  // What the last refresh met, kept until the next one.
  const [refreshFailed, setRefreshFailed] = useState<string | null>(null);
  // The row at the top of what the founder sees, and how far below the list's top edge it stood,
  // while new mail comes in above it.
  const [anchor, setAnchor] = useState<ReaderAnchor | null>(null);
  const [paging, setPaging] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const [refreshNote, setRefreshNote] = useState<string | null>(null);
  const generation = useRef(0);
  const live = useRef(true);
  const pagingRef = useRef(false);
  const refreshingRef = useRef(false);
  // The measured heights of the row blocks, and the row a closed conversation gives the focus and
  // the scroll position back to.
  const heights = useRef(new Map<string, number>());
  const listRef = useRef<HTMLDivElement>(null);
  // The row a conversation was opened from: the column's scroll position then, and how far below
  // the column's top the row stood when it was drawn.
  const [returnTo, setReturnTo] = useState<{ id: string; top: number; offset: number | null } | null>(null);

  const filter = useMemo(() => buildFilter(mailbox, on, query, account), [mailbox, on, query, account]);
  const narrowing = isNarrowing(filter);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      generation.current += 1;
    };
  }, []);

  // Resolves with the number of rows loaded, or null when the answer was dropped or failed.
  // The back end takes the store for one call at a time, in the order the calls reach it: the
  // page goes first, and the size, asked in the same breath, right behind it.
  const loadFirst = useCallback((): Promise<number | null> => {
    const mine = ++generation.current;
    heights.current.clear();
    setLocal((l) => ({ ...l, settled: false }));
    const page = readMailbox(filter, null);
    readMailboxSize(account).then(
      (s) => {
        if (live.current && mine === generation.current) setSize(s);
      },
      () => {
        if (live.current && mine === generation.current) setSize(null);
      },
    );
    return page.then(
      (rows) => {
        if (!live.current || mine !== generation.current) return null;
        const list = Array.isArray(rows) ? rows : [];
        setLocal({ rows: list, more: list.length === kPageSize, failed: false, settled: true, of: filter });
        return list.length;
      },
      (error: unknown) => {
        if (!live.current || mine !== generation.current) return null;
        setLocal({ rows: [], more: false, failed: true, settled: true, of: filter, failure: errorText(error) });
        return null;
      },
    );
  }, [filter, account]);

  useEffect(() => {
    loadFirst();
  }, [loadFirst]);

  // New mail while the founder reads: the size and the first page again, merged into what is
  // loaded, so older pages stay and the rows in view stay where they stand. Ignored while a first
  // page, an older page or a refresh is on its way (their answers are as fresh); asked again
  // once more when a request comes during its own read.
  const following = useRef<"idle" | "busy" | "again">("idle");
  const followMail = useCallback(() => {
    if (following.current !== "idle") {
      following.current = "again";
      return;
    }
    if (pagingRef.current || refreshingRef.current) return;
    const mine = generation.current;
    following.current = "busy";
    const done = () => {
      const again = following.current === "again";
      following.current = "idle";
      if (again && live.current) followRef.current();
    };
    readMailbox(filter, null).then(
      (page) => {
        if (live.current && mine === generation.current && !pagingRef.current && Array.isArray(page)) {
          setLocal((l) => {
            if (!l.settled || l.failed) return l;
            const merged = mergeFirstPage(l.rows, page, l.more);
            if (sameRows(merged.rows, l.rows) && merged.more === l.more) return l;
            return { ...l, rows: merged.rows, more: merged.more };
          });
          setAnchor(readerAnchor(listRef.current));
        }
        done();
      },
      () => done(),
    );
    readMailboxSize(account).then(
      (s) => live.current && mine === generation.current && setSize(s),
      () => {},
    );
  }, [filter, account]);
  const followRef = useRef(followMail);
  followRef.current = followMail;

  // The counts change only numbers beside the list: when they come with the rows, the rows are
  // drawn first.
  const readFacets = useCallback(() => {
    readMailboxFacets(account).then(
      (f) => live.current && startTransition(() => setFacets(f && Array.isArray(f.mailboxes) ? f : null)),
      () => live.current && startTransition(() => setFacets(null)),
    );
  }, [account]);
  const readTriage = useCallback(() => {
    readPassStatus().then(
      (list) => {
        if (!live.current) return;
        const of = (key: string) => (Array.isArray(list) ? (list.find((e) => e.key === key) ?? null) : null);
        setTriage(of("triage"));
        setMailPass(of("mail"));
      },
      () => {
        if (!live.current) return;
        setTriage(null);
        setMailPass(null);
      },
    );
  }, []);
  const readAccounts = useCallback(() => {
    readMailAccounts().then(
      (list) => live.current && Array.isArray(list) && setAccounts(list),
      () => {},
    );
  }, []);
  useEffect(() => {
    readFacets();
  }, [readFacets]);
  useEffect(() => {
    readTriage();
    readAccounts();
  }, [readTriage, readAccounts]);
  // Its reads start after those of the list, which the founder waits for.
  const { progress, settled: progressSettled, doing } = useMailProgress(account);

  // Every pass may have stored mail or read it (the mail pass, triage, summaries): the list, its
  // counts and the mailboxes are read again.
  useEvent("kelm://index-synced", () => {
    followMail();
    readFacets();
  });
  useEvent("kelm://pass-ran", () => {
    readTriage();
    readAccounts();
    followMail();
    readFacets();
  });
  // A long mail pass tells the page nothing until it ends; the progress read every minute shows
  // the mail it stored meanwhile.
  const stored = progress ? `${progress.account}:${progress.downloaded.total}:${progress.downloaded.done}` : null;
  const lastStored = useRef<string | null>(null);
  useEffect(() => {
    if (stored === null) return;
    const before = lastStored.current;
    lastStored.current = stored;
    if (before !== null && before !== stored) {
      followMail();
      readFacets();
    }
  }, [stored, followMail, readFacets]);

  const settled = local.settled && local.of === filter;
  // A search the back end refused is said beside the box; the list does not turn to the account's.
  const searchRefused = settled && local.failed && (filter.query ?? "").trim() !== "" ? (local.failure ?? null) : null;
  const choice = settled ? chooseSource(local.failed && searchRefused === null ? null : local.rows, filter, size) : null;
  const source = choice === "fallback" ? "fallback" : "local";
  const loading = !settled || choice === "wait-size";
  const cloud = useCloudList("emails", source === "fallback" ? scopes : [], scopeOf.email, emailsPage, { limit: 40 });

  const rows = source === "fallback" ? cloud.items : local.rows;
  const more = source === "fallback" ? cloud.hasMore : local.more;
  const navShown = source === "local" && !!size;
  const label = navShown ? mailboxLabel(mailbox) : "All mail";
  // Until the first progress read answers, nothing says the rows are unread by Kelm: the tags and
  // the count that say so wait for it, rather than showing and then vanishing.
  const noProgress = progressSettled && (progress === null || progress.address === null);
  const progressShown = progress !== null && progress.account !== null;

  // A search in the mailbox shown asks the other mailboxes too, so that the founder learns where
  // else the word is, and never takes what one mailbox holds for all there is.
  const [elsewhere, setElsewhere] = useState<{ of: MailboxFilter; found: { id: string; address: string; count: number }[] } | null>(null);
  const searchedHere = !loading && source === "local" && query.trim() !== "" && accounts.length > 1;
  useEffect(() => {
    if (!searchedHere) return;
    let current = true;
    const here = account ?? accounts[0]?.id ?? null;
    const others = accounts.filter((a) => a.id !== here);
    Promise.all(
      others.map((a) =>
        readMailbox(buildFilter(mailbox, on, query, a.id), null).then(
          (answer) => ({ id: a.id, address: a.address, count: Array.isArray(answer) ? answer.length : 0 }),
          () => ({ id: a.id, address: a.address, count: 0 }),
        ),
      ),
    ).then((found) => current && live.current && setElsewhere({ of: filter, found }));
    return () => {
      current = false;
    };
  }, [searchedHere, filter, accounts, account, mailbox, on, query]);
  const elsewhereFound = searchedHere && elsewhere?.of === filter ? elsewhere.found.filter((f) => f.count > 0) : [];
  const elsewhereText = elsewhereLine(query, elsewhereFound, rows.length > 0);

  const older = () => {
    if (source === "fallback") {
      cloud.loadMore();
      return;
    }
    const last = local.rows[local.rows.length - 1];
    if (pagingRef.current || !local.more || !last) return;
    const mine = generation.current;
    pagingRef.current = true;
    setPaging(true);
    readMailbox(filter, { at: last.received_at, id: last.id }).then(
      (page) => {
        pagingRef.current = false;
        if (!live.current) return;
        setPaging(false);
        if (mine !== generation.current) return;
        const list = Array.isArray(page) ? page : [];
        setLocal((l) => ({ ...l, rows: appendPage(l.rows, list), more: list.length === kPageSize }));
      },
      () => {
        pagingRef.current = false;
        if (!live.current) return;
        setPaging(false);
        if (mine === generation.current) setLocal((l) => ({ ...l, more: false }));
      },
    );
  };

  const refresh = async () => {
    if (source === "fallback") {
      cloud.reload();
      return;
    }
    if (refreshingRef.current) return;
    refreshingRef.current = true;
    setRefreshing(true);
    setRefreshNote(null);
    setRefreshFailed(null);
    const before = local.rows.length;
    // The cloud mailbox's refusal (signed out, local-only) counts only when there is no mailbox
    // of this machine to read; a mailbox that failed says so on the channel, or in the refusal.
    const cloudRefusal = await syncIndex().then(
      () => null,
      (error: unknown) => errorText(error),
    );
    const connected = await readMailAccounts().catch(() => [] as MailAccount[]);
    const troubles: string[] = [];
    if (Array.isArray(connected) && connected.length > 0) {
      if (live.current) setAccounts(connected);
      const onProgress = (record: unknown) => {
        const r = record as { kind?: unknown; message?: unknown } | null;
        if (r && r.kind === "trouble" && typeof r.message === "string") troubles.push(r.message);
      };
      await syncLocalMail(onProgress).catch((error: unknown) => troubles.push(errorText(error)));
    } else if (cloudRefusal !== null) {
      troubles.push(cloudRefusal);
    }
    const after = await loadFirst();
    readFacets();
    refreshingRef.current = false;
    if (!live.current) return;
    setRefreshing(false);
    const trouble = refreshTrouble(troubles);
    setRefreshFailed(trouble);
    if (trouble) return;
    const grown = (after ?? before) - before;
    setRefreshNote(grown > 0 ? `${count(grown)} new` : "checked just now");
  };
  useEffect(() => {
    if (!refreshNote) return;
    const timer = window.setTimeout(() => setRefreshNote(null), 5000);
    return () => window.clearTimeout(timer);
  }, [refreshNote]);

  // A conversation the shell asks for: everything shown, then up to 3 seconds for its row.
  const [waitingFor, setWaitingFor] = useState<string | null>(null);
  useEffect(() => {
    if (!openThreadId) return;
    setOn([]);
    setMailbox("all");
    setQuery("");
    setField("");
    setOpenThread(null);
    setWaitingFor(openThreadId);
    const timer = window.setTimeout(() => {
      setWaitingFor(null);
      onThreadOpened();
    }, 3000);
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openThreadId]);
  // A search the shell asks for (from the palette): all mail, nothing else narrowing it.
  const searchSeq = searchFor?.seq ?? null;
  useEffect(() => {
    if (!searchFor) return;
    const text = searchFor.text.slice(0, kMaxSearchLength);
    setOn([]);
    setMailbox("all");
    setOpenThread(null);
    setField(text);
    setQuery(text);
    onThreadOpened();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [searchSeq]);
  useEffect(() => {
    if (waitingFor && rows.some((r) => r.thread_id === waitingFor)) {
      setOpenThread(waitingFor);
      setWaitingFor(null);
      onThreadOpened();
    }
  }, [waitingFor, rows, onThreadOpened]);

  const conversation = useMemo(() => {
    if (!openThread) return [];
    return rows
      .filter((r) => r.thread_id === openThread)
      .sort((a, b) => (a.received_at < b.received_at ? -1 : a.received_at > b.received_at ? 1 : 0));
  }, [openThread, rows]);
  // It closes by itself when no loaded row carries its thread any more.
  useEffect(() => {
    if (openThread && !loading && conversation.length === 0) setOpenThread(null);
  }, [openThread, loading, conversation.length]);

  useEffect(() => {
    if (!openThread) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || openModalCount() > 0) return;
      setOpenThread(null);
    };
    // Ahead of the shell's own Escape handling, which stops the key at the document.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [openThread]);

  // Back from a conversation: the list stands where it stood and its row has the focus again.
  const listShown = !(openThread && conversation.length > 0);
  useLayoutEffect(() => {
    if (!listShown || !returnTo) return;
    const scroller = scrollParent(listRef.current);
    if (scroller) scroller.scrollTop = returnTo.top;
    const row = drawnRow(listRef.current, returnTo.id);
    // Rows above may have been measured or read again meanwhile (a pass that ended while the
    // founder read): the row goes back to where it stood in the column, not only the position.
    if (scroller && row && returnTo.offset !== null) {
      scroller.scrollTop += row.getBoundingClientRect().top - scroller.getBoundingClientRect().top - returnTo.offset;
    }
    const button = row?.querySelector<HTMLElement>(".row-open");
    button?.focus({ preventScroll: true });
    setReturnTo(null);
  }, [listShown, returnTo]);

  // New mail above: the row at the top of the view goes back to where it stood. The column may
  // have moved between the reading of the new page and its drawing (the founder scrolled, or the
  // keyboard focus went to a row out of view): the place taken then is no longer where the founder
  // stands, and the list is left where it is now.
  useLayoutEffect(() => {
    if (!anchor) return;
    const scroller = scrollParent(listRef.current);
    const row = drawnRow(listRef.current, anchor.id);
    if (scroller && row && scroller.scrollTop === anchor.scrollTop) {
      scroller.scrollTop += row.getBoundingClientRect().top - scroller.getBoundingClientRect().top - anchor.offset;
    }
    setAnchor(null);
  }, [anchor, local.rows]);

  const chooseAccount = (id: string) => {
    setReturnTo(null);
    setOpenThread(null);
    setChosen(id);
  };

  const select = (id: string) => {
    setReturnTo(null);
    setOpenThread(null);
    if (id === "unread" || id === "attachments") {
      setOn((o) => (o.includes(id) ? o.filter((t) => t !== id) : [...o, id]));
    } else {
      setMailbox(id);
    }
  };

  const submit = () => {
    setReturnTo(null);
    setOpenThread(null);
    setQuery(field);
  };

  const counts = useMemo(() => threadCounts(rows), [rows]);
  const drawnBlocks = useRef<RowBlock[]>([]);
  const blocks = useMemo(() => {
    drawnBlocks.current = keepSameBlocks(drawnBlocks.current, rowBlocks(dayGroups(rows)));
    return drawnBlocks.current;
  }, [rows]);
  const triageLine = triageNote(triage);
  const mailPassLine = refreshFailed ? null : mailPassNote(mailPass, new Date(), accounts);
  const progressLine = progressShown ? <ProgressLine progress={progress!} /> : null;
  const unreadWithoutFlags = facets?.unreadWithoutFlags ?? 0;

  const openable = !(navShown && mailbox === "spam");
  const openRow = (row: MailboxRow) => {
    const scroller = scrollParent(listRef.current);
    const drawn = drawnRow(listRef.current, row.id);
    const offset = scroller && drawn ? drawn.getBoundingClientRect().top - scroller.getBoundingClientRect().top : null;
    setReturnTo({ id: row.id, top: scroller?.scrollTop ?? 0, offset });
    setOpenThread(row.thread_id);
  };
  const renderRow = (row: MailboxRow) => {
    const n = counts.get(row.thread_id) ?? 1;
    const summary = usefulSummary(row.analysis);
    const subject = row.subject?.trim();
    const body = (
      <>
        <span className="row-from">{senderName(row.from)}</span>
        <span className="row-subject">{subject ? subject : <span className="quiet">No subject</span>}</span>
        {n > 1 ? (
          <span className="row-thread" title={`${n} loaded messages in this conversation`}>
            {n}
          </span>
        ) : null}
        {row.is_starred ? (
          <span className="row-star" title="You starred this" aria-label="Starred">
            ★
          </span>
        ) : null}
        {row.has_attachments ? <span title="Has an attachment">◫</span> : null}
        {summary ? (
          <span className="row-line kelm-line">
            <CodeMarks text={summary} />
          </span>
        ) : (
          <span className="row-line quiet">{row.snippet?.trim() ?? ""}</span>
        )}
        {rowTags(row, !noProgress).map((t) => (
          <span key={t.text} className={t.urgent ? "tag urgent" : "tag"}>
            {t.text}
          </span>
        ))}
        <span className="row-age quiet" title={fullTimestamp(row.received_at)}>
          {dayOrTime(row.received_at)}
        </span>
      </>
    );
    return (
      <li key={row.id} className={row.is_read ? "mail-row" : "mail-row unread"} data-id={row.id}>
        {openable ? (
          <button type="button" className="row-open" onClick={() => openRow(row)}>
            {body}
          </button>
        ) : (
          <div className="row-open">{body}</div>
        )}
      </li>
    );
  };

  // What renderRow draws besides the rows: whether they open, the tags the progress allows, and
  // the loaded count of each row's conversation.
  const shownWith = (block: RowBlock) => {
    let text = `${openable ? 1 : 0}${noProgress ? 0 : 1}`;
    for (const part of block.parts) for (const row of part.rows) text += `,${counts.get(row.thread_id) ?? 1}`;
    return text;
  };

  // With more than one mailbox connected, each is read on its own; the first is the one the rest
  // of Kelm reads.
  const shownAccount = account ?? accounts[0]?.id ?? null;
  const accountChoice = navShown && accounts.length > 1;
  const navigation = navShown ? (
    <nav className="mail-nav" aria-label="Mailboxes">
      {accountChoice ? (
        <div className="nav-group">
          <div className="nav-heading">Accounts</div>
          {accounts.map((a) => (
            <button type="button" key={a.id} className="nav-item nav-account" aria-label={a.address} aria-pressed={shownAccount === a.id} onClick={() => chooseAccount(a.id)}>
              <span className="nav-label">
                <Address address={a.address} />
              </span>
            </button>
          ))}
        </div>
      ) : null}
      {navigationGroups(facets).map((g) => (
        <div className="nav-group" key={g.heading ?? "boxes"}>
          {g.heading ? <div className="nav-heading">{g.heading}</div> : null}
          {g.entries.map((e) => (
            <button type="button" key={e.id} className="nav-item" aria-pressed={mailbox === e.id} onClick={() => select(e.id)}>
              <span className="nav-label">{e.label}</span>
              {e.count !== null ? <span className="nav-count">{count(e.count)}</span> : null}
            </button>
          ))}
        </div>
      ))}
      <div className="nav-group">
        <div className="nav-heading">Show only</div>
        {toggles.map((t) => (
          <button type="button" key={t.id} className="nav-item" aria-pressed={on.includes(t.id)} onClick={() => select(t.id)}>
            <span className="nav-label">{t.label}</span>
          </button>
        ))}
      </div>
    </nav>
  ) : null;

  const narrowAccount = accountChoice ? (
    <label className="mail-select">
      <span aria-hidden="true">Account</span>
      <select aria-label="Account" value={shownAccount ?? ""} onChange={(e) => chooseAccount(e.target.value)}>
        {accounts.map((a) => (
          <option key={a.id} value={a.id}>
            {a.address}
          </option>
        ))}
      </select>
    </label>
  ) : null;

  // The same boxes as the navigation beside a wider list: Gmail's tabs only for a mailbox that
  // has them.
  const narrowSelect = navShown ? (
    <label className="mail-select">
      <span aria-hidden="true">Mailbox</span>
      <select aria-label="Mailbox" value={mailbox} onChange={(e) => select(e.target.value)}>
        {navigationGroups(facets).map((g) => {
          const options = g.entries.map((e) => (
            <option key={e.id} value={e.id}>
              {e.label}
            </option>
          ));
          return g.heading ? (
            <optgroup key={g.heading} label={g.heading}>
              {options}
            </optgroup>
          ) : (
            options
          );
        })}
      </select>
    </label>
  ) : null;

  if (openThread && conversation.length > 0) {
    return (
      <section className="mail-view mail-open" aria-label="Mail">
        {navigation}
        <Conversation
          key={openThread}
          messages={conversation}
          all={rows}
          owner={owner}
          localOnly={localOnly}
          backLabel={label}
          progress={progressLine}
          onBack={() => setOpenThread(null)}
          onForgotten={() => {
            setReturnTo(null);
            setOpenThread(null);
            loadFirst();
            readFacets();
          }}
        />
      </section>
    );
  }

  // The columns of the navigation and of the progress panel stand empty while their first answers
  // are on the way, so the rows drawn before them keep their place and width when they come.
  const navSpace = !navShown && source === "local" && size === undefined ? <div className="mail-nav-space" aria-hidden="true" /> : null;
  const sideSpace = !progressSettled ? <div className="mail-side-space" aria-hidden="true" /> : null;

  return (
    <section className="mail-view" aria-label="Mail">
      {navigation ?? navSpace}
      <div className="mail-list" ref={listRef}>
        <header className="mail-head">
          <h1>{navShown ? label : "The mailbox"}</h1>
          <p className="mail-count quiet" aria-live="polite">
            {countLine({ loading: loading || refreshing, filter, mailbox, loaded: rows, more, facets, size: size ?? null, progressKnown: !noProgress })}
          </p>
          <div className="mail-tools">
            {narrowAccount}
            {narrowSelect}
            <button type="button" onClick={refresh} disabled={refreshing}>
              {refreshing ? "Refreshing…" : (refreshNote ?? "Refresh")}
            </button>
          </div>
        </header>
        {progressLine ? <div className="mail-narrow-progress">{progressLine}</div> : null}
        {navShown ? (
          <form
            className="mail-search"
            role="search"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            <input
              type="search"
              value={field}
              placeholder={`Search ${label.toLowerCase()}`}
              aria-label="Search every message on this machine"
              maxLength={kMaxSearchLength}
              onChange={(e) => setField(e.target.value)}
            />
            <button type="submit">Search</button>
            {field !== "" ? (
              <button
                type="button"
                onClick={() => {
                  setField("");
                  setQuery("");
                }}
              >
                Clear
              </button>
            ) : null}
          </form>
        ) : null}
        {navShown && searchRefused ? (
          <p className="error" role="status">
            {searchRefused}
          </p>
        ) : null}
        {on.includes("unread") && unreadWithoutFlags > 0 ? (
          <p className="quiet">{`${count(unreadWithoutFlags)} of the unread may not be: their read flag has not been checked since they arrived. Kelm is re-reading the flags from the mailbox, newest first.`}</p>
        ) : null}
        {mailbox === "spam" && navShown ? (
          <p className="quiet">Kelm keeps only the sender, subject and date of spam — never a word of the message — and never reads it.</p>
        ) : null}
        {refreshFailed ? (
          <p className="error" role="status">
            {refreshFailed}
          </p>
        ) : null}
        {mailPassLine ? <p className="error">{mailPassLine}</p> : null}
        {triageLine ? <p className="error">{triageLine}</p> : null}
        {source === "fallback" || (!loading && rows.length === 0) ? (
          <SourceNotice
            subject="your mail"
            permitted={source === "fallback" ? cloud.permitted : true}
            localOnly={source === "fallback" && localOnly}
            error={source === "fallback" ? cloud.error : null}
            empty={!loading && rows.length === 0 && !(source === "fallback" && cloud.loading)}
            emptyLine={emptyLine(narrowing, navShown, label)}
            onSignIn={onSignIn}
            onRetry={cloud.reload}
          />
        ) : null}
        {elsewhereText ? (
          <div className="mail-elsewhere" role="status">
            <p>{elsewhereText}</p>
            {elsewhereFound.map((f) => (
              <button type="button" key={f.id} aria-label={`Show them in ${f.address}`} onClick={() => chooseAccount(f.id)}>
                Show them in <Address address={f.address} />
              </button>
            ))}
          </div>
        ) : null}
        <MailRows blocks={blocks} heights={heights.current} keep={returnTo?.id ?? anchor?.id ?? null} renderRow={renderRow} shownWith={shownWith} />
        {more ? (
          <button type="button" className="older" disabled={paging || cloud.paging} onClick={older}>
            {paging || cloud.paging ? "Reading…" : "Older mail"}
          </button>
        ) : !loading && rows.length > 0 ? (
          <p className="quiet end-line">{endLine(narrowing, elsewhereFound.length > 0)}</p>
        ) : null}
      </div>
      {progressShown ? (
        <aside className="mail-side" aria-label="What Kelm has done">
          <ProgressColumn progress={progress!} doing={doing} />
        </aside>
      ) : (
        sideSpace
      )}
    </section>
  );
}
