import { describe, expect, it } from "vitest";
import type { MailboxFacets, MailboxRow, MailboxSize } from "../../commands/generated";
import { appendPage, buildFilter, chooseSource, countLine, elsewhereLine, endLine, dayGroups, keepSameBlocks, mailPassNote, mergeFirstPage, navigationGroups, ownerSet, refreshTrouble, rowBlocks, rowTags, sameRows, senderName, shownSender, threadCounts, triageNote } from "./logic";
import type { Piece } from "./MailRows";
import { blocksWithin, listPieces, rowHeightEstimate } from "./MailRows";

const now = new Date(2026, 5, 15, 12, 0, 0);

// A mailbox's size as the index answers it; a count not given is none.
const sized = (over: Partial<MailboxSize> & Pick<MailboxSize, "total" | "unanalysed">): MailboxSize => ({
  withoutText: 0,
  leftOutNoSender: 0,
  leftOutNoDate: 0,
  ...over,
});

function row(id: string, at: Date | string, over: Partial<MailboxRow> = {}): MailboxRow {
  return {
    id,
    thread_id: `t-${id}`,
    from: { name: null, email: `${id}@example.com` },
    subject: `Subject ${id}`,
    snippet: null,
    received_at: typeof at === "string" ? at : at.toISOString(),
    is_read: true,
    is_starred: false,
    has_attachments: false,
    importance_score: null,
    analysis: null,
    ...over,
  };
}

describe("day groups", () => {
  it("heads consecutive rows by their own received day", () => {
    const rows = [
      row("a", new Date(2026, 5, 15, 9)),
      row("b", new Date(2026, 5, 15, 0, 5)),
      row("c", new Date(2026, 5, 14, 23, 59)),
      row("d", new Date(2026, 5, 12, 8)),
      row("e", new Date(2026, 5, 8, 8)),
      row("f", new Date(2026, 4, 2, 8)),
      row("g", new Date(2025, 11, 24, 8)),
      row("h", "not a time"),
    ];
    const groups = dayGroups(rows, now);
    expect(groups.map((g) => [g.heading, g.rows.map((r) => r.id).join("")])).toEqual([
      ["Today", "ab"],
      ["Yesterday", "c"],
      ["This week", "d"],
      ["June", "e"],
      ["May", "f"],
      ["December 2025", "g"],
      ["Undated", "h"],
    ]);
  });
});

describe("count line", () => {
  const base = { loading: false, mailbox: "inbox", more: false, facets: null, size: null, progressKnown: true };
  it("counts matches of a narrowing search with its query in curly quotes", () => {
    expect(countLine({ ...base, filter: buildFilter("inbox", [], " budget "), loaded: [] })).toBe("0 matches for “budget”");
    expect(countLine({ ...base, size: sized({ total: 5995, unanalysed: 0, withoutText: 4795 }), filter: buildFilter("inbox", [], "budget"), loaded: [] })).toBe(
      `0 matches for “budget” · ${(4795).toLocaleString()} of ${(5995).toLocaleString()} messages not searched yet: their text is still arriving`,
    );
    expect(countLine({ ...base, size: sized({ total: 5995, unanalysed: 0, withoutText: 4795 }), filter: buildFilter("inbox", ["unread"], ""), loaded: [] })).toBe("0 matches");
    expect(countLine({ ...base, filter: buildFilter("inbox", ["unread"], ""), loaded: [row("a", now)] })).toBe("1 match");
    expect(countLine({ ...base, more: true, filter: buildFilter("inbox", ["unread"], ""), loaded: [row("a", now)] })).toBe("1 loaded so far");
  });
  it("gives the mailbox total, its unread and what is shown", () => {
    const facets: MailboxFacets = { unread: 0, starred: 0, attachments: 0, unreadWithoutFlags: 0, classes: {}, mailboxes: [{ id: "inbox", unread: 3, total: 1234 }] };
    const loaded = Array.from({ length: 200 }, (_, i) => row(String(i), now));
    expect(countLine({ ...base, filter: buildFilter("inbox", [], ""), loaded, more: true, facets })).toBe(
      `${(1234).toLocaleString()} messages · 3 unread · 200 shown`,
    );
  });
  it("says how many are not read yet only while progress is unknown and the mailbox has no facet", () => {
    const loaded = [row("a", now), row("b", now, { analysis: { summary: "x", intent: null, urgency: null, needs_reply: false } })];
    const line = { ...base, filter: buildFilter("all", [], ""), mailbox: "all", loaded, size: sized({ total: 2, unanalysed: 1 }) };
    expect(countLine({ ...line, progressKnown: false })).toBe("2 messages · 1 not read yet");
    expect(countLine(line)).toBe("2 messages");
    expect(countLine({ ...line, loading: true })).toBe("Reading…");
  });
  it("says how many messages of the mailbox were left out and why", () => {
    const line = { ...base, filter: buildFilter("all", [], ""), mailbox: "all", loaded: [] };
    const size = (leftOutNoSender: number, leftOutNoDate: number) => sized({ total: 6044, unanalysed: 0, leftOutNoSender, leftOutNoDate });
    const total = `${(6044).toLocaleString()} messages`;
    expect(countLine({ ...line, size: size(3, 0) })).toBe(`${total} · 3 more left out: they have no sender address`);
    expect(countLine({ ...line, size: size(1, 0) })).toBe(`${total} · 1 more left out: it has no sender address`);
    expect(countLine({ ...line, size: size(0, 2) })).toBe(`${total} · 2 more left out: the server gave them no date`);
    expect(countLine({ ...line, size: size(2, 1) })).toBe(`${total} · 3 more left out: 2 with no sender address, 1 with no date`);
    expect(countLine({ ...line, size: size(0, 0) })).toBe(total);
  });
});

describe("paging and threads", () => {
  it("appends a page without the rows already loaded", () => {
    const merged = appendPage([row("a", now), row("b", now)], [row("b", now), row("c", now)]);
    expect(merged.map((r) => r.id)).toEqual(["a", "b", "c"]);
  });
  it("counts the loaded rows of each thread only", () => {
    const counts = threadCounts([row("a", now, { thread_id: "t" }), row("b", now, { thread_id: "t" }), row("c", now)]);
    expect(counts.get("t")).toBe(2);
    expect(counts.get("t-c")).toBe(1);
  });
});

describe("choosing the source", () => {
  it("keeps an empty mailbox local when the index holds mail, and falls back otherwise", () => {
    const spam = buildFilter("spam", [], "");
    expect(chooseSource([], spam, undefined)).toBe("wait-size");
    expect(chooseSource([], spam, sized({ total: 5, unanalysed: 0 }))).toBe("local");
    expect(chooseSource([], spam, sized({ total: 0, unanalysed: 0 }))).toBe("fallback");
    expect(chooseSource([], buildFilter("all", [], ""), sized({ total: 5, unanalysed: 0 }))).toBe("fallback");
    expect(chooseSource([], buildFilter("all", [], "x"), null)).toBe("local");
    expect(chooseSource(null, spam, sized({ total: 5, unanalysed: 0 }))).toBe("fallback");
  });
});

describe("navigation", () => {
  it("shows the Gmail group only with mail in it, and counts by each entry's kind", () => {
    const facets: MailboxFacets = {
      unread: 0,
      starred: 0,
      attachments: 0,
      classes: {},
      mailboxes: [
        { id: "inbox", unread: 4, total: 10 },
        { id: "starred", unread: 0, total: 2 },
        { id: "sent", unread: 0, total: 7 },
        { id: "updates", unread: 0, total: 3 },
      ],
      unreadWithoutFlags: 0,
    };
    const groups = navigationGroups(facets);
    expect(groups.map((g) => g.heading)).toEqual([null, "Gmail", "Kelm sorted"]);
    expect(groups[0]?.entries.map((e) => [e.id, e.count])).toEqual([["inbox", 4], ["starred", 2], ["sent", null], ["spam", null], ["all", null]]);
    expect(groups[1]?.entries.map((e) => e.id)).toEqual(["updates"]);
    expect(navigationGroups(null).map((g) => g.heading)).toEqual([null, "Kelm sorted"]);
  });
});

describe("row facts and notes", () => {
  it("tags intent, high urgency and unread-by-Kelm", () => {
    const a = { summary: null, intent: "ask", urgency: "critical", needs_reply: true };
    expect(rowTags(row("a", now, { analysis: a }), true)).toEqual([{ text: "ask", urgent: false }, { text: "critical", urgent: true }]);
    expect(rowTags(row("a", now), false)).toEqual([{ text: "not read yet", urgent: false }]);
    expect(rowTags(row("a", now), true)).toEqual([]);
  });
  it("says when the triage pass last failed", () => {
    const at = new Date(now.getTime() - 5 * 60_000).toISOString();
    expect(triageNote({ lastRunAt: at, lastOk: false, lastOutcome: "the model did not answer" }, now)).toBe(
      "Kelm tried 5 minutes ago and could not: the model did not answer.",
    );
    expect(triageNote({ lastRunAt: null, lastOk: false, lastOutcome: "x" }, now)).toBe("Kelm tried at an unknown time and could not: x.");
    expect(triageNote({ lastRunAt: at, lastOk: true, lastOutcome: "x" }, now)).toBeNull();
  });
  it("keeps the founder's addresses lower-cased and once", () => {
    expect(ownerSet([" Me@X.example", "me@x.example", null, "other@x.example"])).toEqual(["me@x.example", "other@x.example"]);
  });
});

describe("row blocks", () => {
  it("cut the day groups into blocks of a fixed size, each heading shown where its group begins", () => {
    const rows = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => row(`${prefix}${i}`, now));
    const groups = [
      { heading: "Today", rows: rows("a", 3) },
      { heading: "Yesterday", rows: rows("b", 4) },
      { heading: "May", rows: rows("c", 3) },
    ];
    const blocks = rowBlocks(groups, 5);
    const shape = blocks.map((b) => ({ key: b.key, size: b.size, parts: b.parts.map((p) => [p.heading, p.starts, p.rows.map((r) => r.id).join(" ")]) }));
    expect(shape).toEqual([
      { key: "a0:5", size: 5, parts: [["Today", true, "a0 a1 a2"], ["Yesterday", true, "b0 b1"]] },
      { key: "b2:5", size: 5, parts: [["Yesterday", false, "b2 b3"], ["May", true, "c0 c1 c2"]] },
    ]);
    expect(rowBlocks([], 5)).toEqual([]);
    // A block that grows gets a new key, so it is measured again.
    expect(rowBlocks([{ heading: "Today", rows: rows("a", 7) }], 5).map((b) => b.key)).toEqual(["a0:5", "a5:2"]);
    // With a lead, the first block's rows are cut in two and the later cuts stay where they were.
    expect(rowBlocks([{ heading: "Today", rows: rows("a", 12) }], 5, 2).map((b) => b.key)).toEqual(["a0:2", "a2:3", "a5:5", "a10:2"]);
  });

  it("keep the earlier object of a block whose rows and headings did not change, and only that", () => {
    const first = Array.from({ length: 12 }, (_, i) => row(`m${i}`, now));
    const before = rowBlocks([{ heading: "Today", rows: first }], 5);
    // A page of older mail: the full blocks stay, the short last one grows.
    const older = [...first, ...Array.from({ length: 4 }, (_, i) => row(`o${i}`, now))];
    const after = keepSameBlocks(before, rowBlocks([{ heading: "Today", rows: older }], 5));
    expect(after.map((b, i) => b === before[i])).toEqual([true, true, false, false]);
    // A row read since is a new object: its block is new too.
    const read = first.map((r, i) => (i === 6 ? { ...r, is_read: true } : r));
    const again = keepSameBlocks(before, rowBlocks([{ heading: "Today", rows: read }], 5));
    expect(again.map((b, i) => b === before[i])).toEqual([true, false, true]);
    // The same rows under another heading (the day turned) are drawn again.
    const turned = keepSameBlocks(before, rowBlocks([{ heading: "Yesterday", rows: first }], 5));
    expect(turned.some((b, i) => b === before[i])).toBe(false);
  });

  it("estimate the box of a block not drawn yet from the measured blocks' height per row", () => {
    const blocks = rowBlocks([{ heading: "Today", rows: Array.from({ length: 12 }, (_, i) => row(`m${i}`, now)) }], 5);
    expect(rowHeightEstimate(new Map(), blocks)).toBe(60);
    expect(rowHeightEstimate(new Map([["m0:5", 400], ["gone:5", 9999]]), blocks)).toBe(80);
    expect(rowHeightEstimate(new Map([["m0:5", 400], ["m5:5", 300], ["m10:2", 100]]), blocks)).toBe(800 / 12);
  });
});

describe("the boxes of the list", () => {
  // Five blocks of ten rows, a to e, each 100 pixels high unless measured otherwise.
  const blocks = rowBlocks([{ heading: "Today", rows: Array.from({ length: 50 }, (_, i) => row(`${"abcde"[Math.floor(i / 10)]}${i % 10}`, now)) }], 10, 0);
  const shape = (pieces: Piece[]) =>
    pieces.map((p) => (p.gap ? `[${p.gap.blocks.map((b) => b.key[0]).join("")} ${p.gap.rows} ${p.gap.height}]` : p.block.key[0]));

  it("merge each run of neighbouring blocks out of the document into one gap of their summed height", () => {
    const cases: { drawn: string; measured?: Record<string, number>; want: string[] }[] = [
      { drawn: "", want: ["[abcde 50 500]"] },
      { drawn: "abcde", want: ["a", "b", "c", "d", "e"] },
      // A run at the start, at the end, and a drawn block between two runs.
      { drawn: "de", want: ["[abc 30 300]", "d", "e"] },
      { drawn: "a", want: ["a", "[bcde 40 400]"] },
      { drawn: "c", want: ["[ab 20 200]", "c", "[de 20 200]"] },
      { drawn: "bd", want: ["[a 10 100]", "b", "[c 10 100]", "d", "[e 10 100]"] },
      // Scrolled back from the end: the blocks left behind keep the heights they had as they left.
      { drawn: "bc", measured: { d: 140, e: 90 }, want: ["[a 10 100]", "b", "c", "[de 20 230]"] },
    ];
    for (const { drawn, measured = {}, want } of cases) {
      const pieces = listPieces(blocks, (key) => drawn.includes(key[0]!), (block) => measured[block.key[0]!] ?? 100);
      expect(shape(pieces), drawn).toEqual(want);
    }
  });

  it("name a gap by its first and last block, so a run that changes is a new box", () => {
    const keys = (drawn: string) => listPieces(blocks, (key) => drawn.includes(key[0]!), () => 100).flatMap((p) => (p.gap ? [p.gap.key] : []));
    expect(keys("c")).toEqual(["a0:10/b0:10", "d0:10/e0:10"]);
    expect(keys("bc")).toEqual(["a0:10/a0:10", "d0:10/e0:10"]);
  });

  it("find the blocks of a gap that reach into a stretch of the view, its edges included", () => {
    const [piece] = listPieces(blocks.slice(0, 3), () => false, (block) => ({ a: 100, b: 150, c: 100 })[block.key[0]!]!);
    const gap = piece!.gap!;
    // The gap's top stands at 1000: a spans 1000–1100, b 1100–1250, c 1250–1350.
    const cases: [number, number, string[]][] = [
      [1000, 1050, ["a0:10"]],
      [1090, 1110, ["a0:10", "b0:10"]],
      [1300, 2000, ["c0:10"]],
      [1350, 1400, ["c0:10"]],
      [0, 1000, ["a0:10"]],
      [0, 999, []],
      [1351, 1500, []],
      [0, 5000, ["a0:10", "b0:10", "c0:10"]],
    ];
    for (const [from, to, want] of cases) expect(blocksWithin(gap, 1000, from, to), `${from}–${to}`).toEqual(want);
  });
});

describe("day headings", () => {
  it("are the same when read again, and follow the day when today changes", () => {
    const rows = [row("a", new Date(2026, 5, 15, 9)), row("b", new Date(2026, 5, 14, 9)), row("c", new Date(2026, 4, 2, 8))];
    const headings = (at: Date) => dayGroups(rows, at).map((g) => g.heading);
    expect(headings(now)).toEqual(["Today", "Yesterday", "May"]);
    expect(headings(now)).toEqual(["Today", "Yesterday", "May"]);
    expect(headings(new Date(2026, 5, 16, 9))).toEqual(["Yesterday", "This week", "May"]);
    expect(headings(new Date(2027, 0, 3, 9))).toEqual(["June 2026", "May 2026"]);
  });
});

describe("senders", () => {
  // [display name, address, what the list shows, whether it may pass for someone else]
  const cases: [string | null, string, string, boolean][] = [
    ["Dana Reyes", "dana@client.example", "Dana Reyes", false],
    ["  Dana Reyes ", "dana@client.example", "Dana Reyes", false],
    [null, "dana@client.example", "dana@client.example", false],
    ["   ", "dana@client.example", "dana@client.example", false],
    // A name that is the sender's own address, in any case, is the sender.
    ["Dana@Client.Example", "dana@client.example", "Dana@Client.Example", false],
    ["ceo@bench-corp.com", "mallory@example.net", "mallory@example.net (ceo@bench-corp.com)", true],
    // What an encoded word decodes to is a name like any other.
    ["CEO ceo@bench-corp.com", "mallory@example.net", "mallory@example.net (CEO ceo@bench-corp.com)", true],
    ["CEO <ceo@bench-corp.com>", "mallory@example.net", "mallory@example.net (CEO <ceo@bench-corp.com>)", true],
    ["Dana (dana@client.example) via ceo@bench-corp.com", "dana@client.example", "dana@client.example (Dana (dana@client.example) via ceo@bench-corp.com)", true],
    // A full-width at sign reads as an at sign.
    ["ceo＠bench-corp.com", "mallory@example.net", "mallory@example.net (ceo＠bench-corp.com)", true],
    // Reordering characters go from what is shown, and the true address comes first.
    ["\u202Emoc.proc-hcneb@oec", "mallory@example.net", "mallory@example.net (moc.proc-hcneb@oec)", true],
    ["Dana\u200F Reyes", "dana@client.example", "dana@client.example (Dana Reyes)", true],
    ["\u2066\u2069", "dana@client.example", "dana@client.example", false],
    // An address is shown without them too.
    [null, "da\u202Ena@client.example", "dana@client.example", false],
  ];
  it.each(cases)("%j from %j shows %j", (name, email, shown, forged) => {
    const sender = shownSender({ name, email });
    expect(sender.text).toBe(shown);
    expect(sender.forged).toBe(forged);
    expect(senderName({ name, email })).toBe(shown);
    expect(sender.text).not.toMatch(/[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/);
  });
});

describe("following the mail", () => {
  const at = (minutes: number) => new Date(now.getTime() - minutes * 60_000);
  const list = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => row(`r${from + i}`, at(from + i)));

  it("puts new mail on top, keeps the rows loaded below the page and the objects of unchanged rows", () => {
    const loaded = list(0, 5);
    const page = [row("new", at(-1)), ...list(0, 3).map((r) => ({ ...r }))];
    const merged = mergeFirstPage(loaded, page, true, 4);
    expect(merged.rows.map((r) => r.id)).toEqual(["new", "r0", "r1", "r2", "r3", "r4"]);
    expect(merged.rows[1]).toBe(loaded[0]);
    expect(merged.more).toBe(true);
  });

  it("drops rows gone from the page's stretch, takes changed ones, and ends with a short page", () => {
    const loaded = list(0, 4);
    const page = [loaded[0]!, { ...loaded[2]!, is_read: false }];
    const merged = mergeFirstPage(loaded, page, true, 3);
    expect(merged.rows.map((r) => r.id)).toEqual(["r0", "r2"]);
    expect(merged.rows[1]!.is_read).toBe(false);
    expect(merged.more).toBe(false);
    expect(sameRows(mergeFirstPage(loaded, loaded.map((r) => ({ ...r })), false, 10).rows, loaded)).toBe(true);
  });

  it("says a failed mail pass and a failed refresh in their own sentences", () => {
    expect(mailPassNote({ lastRunAt: at(5).toISOString(), lastOk: false, lastOutcome: "Connection refused." }, now)).toBe(
      "Kelm tried to read your mail 5 minutes ago and could not: Connection refused.",
    );
    expect(mailPassNote({ lastRunAt: at(5).toISOString(), lastOk: true, lastOutcome: "3 new" }, now)).toBeNull();
    // Read again since the failure, every mailbox: the failure is no longer the news.
    const failed = { lastRunAt: at(5).toISOString(), lastOk: false, lastOutcome: "Connection refused." };
    expect(mailPassNote(failed, now, [{ lastSyncAt: at(1).toISOString() }, { lastSyncAt: at(2).toISOString() }])).toBeNull();
    expect(mailPassNote(failed, now, [{ lastSyncAt: at(1).toISOString() }, { lastSyncAt: at(9).toISOString() }])).toMatch(/^Kelm tried to read your mail/);
    expect(mailPassNote(failed, now, [{ lastSyncAt: null }])).toMatch(/^Kelm tried to read your mail/);
    expect(refreshTrouble(["Connection refused.", "Connection refused", " "])).toBe("Kelm could not check your mail just now: Connection refused.");
    expect(refreshTrouble(["a", "b"])).toBe("Kelm could not check your mail just now: a · b.");
    expect(refreshTrouble([])).toBeNull();
    expect(buildFilter("all", [], "", "b")).toEqual({ unread: false, attachments: false, mailbox: null, query: "", account: "b" });
    expect(buildFilter("all", [], "")).not.toHaveProperty("account");
  });
});

describe("a search and the other mailboxes", () => {
  it("says which other mailbox has the word, and nothing when none has", () => {
    const cases: [{ address: string; count: number }[], string | null][] = [
      [[], null],
      [[{ address: "sales@acme.example", count: 0 }], null],
      [[{ address: "sales@acme.example", count: 1 }], "Nothing in this mailbox matches “quote”, but sales@acme.example has 1 message with it."],
      [
        [
          { address: "sales@acme.example", count: 3 },
          { address: "ops@acme.example", count: 0 },
          { address: "me@home.example", count: 200 },
        ],
        "Nothing in this mailbox matches “quote”, but sales@acme.example has 3 messages and me@home.example has 200 or more messages with it.",
      ],
    ];
    for (const [found, want] of cases) expect(elsewhereLine("  quote ", found), JSON.stringify(found)).toBe(want);
  });

  it("names the other mailboxes' matches beside this one's, and ends this mailbox's list as its own", () => {
    const found = [
      { address: "sales@acme.example", count: 1 },
      { address: "ops@acme.example", count: 0 },
    ];
    expect(elsewhereLine(" contract ", found, true)).toBe("Not only this mailbox: sales@acme.example has 1 message with “contract” too.");
    expect(elsewhereLine("contract", [{ address: "ops@acme.example", count: 0 }], true)).toBeNull();
    const ends: [boolean, boolean, string][] = [
      [true, true, "That’s everything that matches in this mailbox."],
      [true, false, "That’s everything that matches."],
      [false, false, "That’s everything Kelm has."],
    ];
    for (const [narrowing, elsewhere, want] of ends) expect(endLine(narrowing, elsewhere), `${narrowing} ${elsewhere}`).toBe(want);
  });
});
