// The Settings sheet: what Kelm does on its own and the place to change it. Every section is
// built at once and the inactive ones hidden; a section is live while the sheet is open and it is
// the active one, and loads when it becomes live.

import type { ReactNode } from "react";
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../lib/errors";
import { relativePhrase } from "../lib/texts";
import { SectionedSheet } from "../lib/SectionedSheet";
import type { UpdateState } from "../lib/update";
import { CallLogViewer } from "./CallLogViewer";
import {
  addOwnerAlias,
  readBackgroundReading,
  readDevices,
  readFilingKinds,
  readNotifyHistory,
  readNotifyPrefs,
  readOwnerAddressesRaw,
  readSyncStatus,
  removeDevice,
  removeOwnerAlias,
  sendNotifyTest,
  setBackgroundPace,
  setFilingChoice,
  setNotifyPrefs,
} from "./commands";
import { Pills } from "./Pills";
import { useNewest, usePoll } from "./poll";
import { PersonalSection, StyleSection } from "./VoiceSections";
import { YourData } from "./YourData";
import type {
  BackgroundReading,
  DeviceView,
  FilingKindRow,
  Notification,
  NotifyPrefs,
  OwnerAddresses,
  PassStatus,
  SyncStatus,
} from "../commands/generated";
import { readPassStatus, runPassNow } from "../commands/shell";
import {
  checkedAddress,
  deviceLine,
  fate,
  filingChoices,
  filingCounts,
  focusEnds,
  kChoiceLabels,
  kFilingKinds,
  kPaces,
  modelTime,
  passOutcome,
  passTiming,
  readOwnerAddresses,
  receivedLine,
  syncLine,
  testAnswer,
  updateStateLine,
} from "./texts";

export const kSettingsSections = [
  { id: "passes", label: "What Kelm does", group: "Kelm" },
  { id: "filing", label: "What Kelm files", group: "Kelm" },
  { id: "devices", label: "Devices", group: "Kelm" },
  { id: "addresses", label: "Your addresses", group: "Kelm" },
  { id: "notifications", label: "Notifications", group: "Kelm" },
  { id: "personal", label: "Personalization", group: "Kelm" },
  { id: "style", label: "Writing style", group: "Kelm" },
  { id: "data", label: "Your data", group: "Kelm" },
  { id: "updates", label: "Updates", group: "App" },
  { id: "debug", label: "Debug", group: "App" },
  { id: "about", label: "About", group: "App" },
];

const kHeads: Record<string, [string, string]> = {
  passes: [
    "What Kelm does on its own",
    "These run whether the app is in front of you or not. Nothing here sends anything — Kelm reads, and you decide.",
  ],
  filing: ["What Kelm files", "For each kind of ask in your mail: add it to your tasks, suggest it, or don’t show it."],
  devices: [
    "Your devices",
    "Every computer signed in to Kelm as you. Only one of them writes each morning's brief: whichever is awake first.",
  ],
  addresses: [
    "Your addresses",
    "Which email addresses are you, so an ask sent to any of them is filed as yours to answer.",
  ],
  notifications: [
    "Notifications",
    "When something in your mail cannot wait, Kelm tells you, even with the app in the background. Clicking one opens it in Kelm. Nothing is sent on your behalf.",
  ],
  data: ["Your data", "What this computer keeps, what Kelm sends, and how to delete either."],
  personal: [
    "Personalization",
    "How Kelm talks to you in chat. Memory is what Kelm knows about you; this is how you want to be spoken to.",
  ],
  style: [
    "Writing style",
    "Replies Kelm drafts for you are yours to edit and send. This lets them start closer to how you write.",
  ],
  updates: [
    "Updates",
    "Kelm checks every half hour on its own, and again when you come back to it. This is the same check, now.",
  ],
  debug: [
    "Debug",
    "What this app actually did, verifiable. Bodies that carry your Kelm account's data and every system prompt are withheld when a call is recorded — they never reach disk, so nothing here can show them.",
  ],
  about: [
    "About",
    "The build you are running. It is the first thing anyone asks for when something goes wrong, and until now the only place it appeared was a block that rendered when an update happened to be waiting.",
  ],
};

export type SettingsInputs = {
  open: boolean;
  section: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
  update: UpdateState;
  localOnly: boolean;
  account: string | null;
  mailAccount: string | null;
  signedIn: boolean;
};

function Section({ id, active, children }: { id: string; active: boolean; children: ReactNode }) {
  const [heading, note] = kHeads[id]!;
  return (
    <section className="settings-section" hidden={!active} aria-labelledby={`settings-${id}`}>
      <h2 id={`settings-${id}`}>{heading}</h2>
      <p className="section-note">{note}</p>
      {children}
    </section>
  );
}

// The sheet keeps the last "Run now" answer per pass for as long as the page lives.
const ranNowAnswers = new Map<string, string>();

function Passes({ open, live, localOnly }: { open: boolean; live: boolean; localOnly: boolean }) {
  const [passes, setPasses] = useState<PassStatus[]>([]);
  const [running, setRunning] = useState<string | null>(null);
  const [, redraw] = useState(0);
  const [reading, setReading] = useState<BackgroundReading | null>(null);
  const [pace, setPace] = useState<string | null>(null);
  const [paceError, setPaceError] = useState<string | null>(null);
  const passRead = useNewest();
  const readingRead = useNewest();

  const loadPasses = useCallback(() => {
    const mine = passRead.next();
    readPassStatus().then(
      (list) => passRead.isNewest(mine) && setPasses(Array.isArray(list) ? list : []),
      () => passRead.isNewest(mine) && setPasses([]),
    );
  }, [passRead]);
  const loadReading = useCallback(() => {
    const mine = readingRead.next();
    readBackgroundReading().then(
      (answer) => {
        if (!readingRead.isNewest(mine)) return;
        setReading(answer);
        setPace(null);
      },
      () => {},
    );
  }, [readingRead]);
  usePoll(loadPasses, 10_000, open);
  usePoll(loadReading, 10_000, live);

  const runNow = (key: string) => {
    if (running !== null) return;
    setRunning(key);
    runPassNow(key)
      .then(
        (answer) => ranNowAnswers.set(key, String(answer)),
        (e: unknown) => ranNowAnswers.set(key, errorText(e)),
      )
      .finally(() => {
        setRunning(null);
        redraw((n) => n + 1);
        loadPasses();
      });
  };

  const pickPace = (next: string) => {
    setPace(next);
    setPaceError(null);
    readingRead.drop();
    setBackgroundPace(next).then(
      (answer) => {
        setReading(answer);
        setPace(null);
      },
      (e: unknown) => {
        setPaceError(errorText(e));
        setPace(null);
        loadReading();
      },
    );
  };

  const chosen = pace ?? reading?.pace ?? "gentle";
  const meaning = kPaces.find((p) => p.value === chosen)?.meaning ?? "";
  const stateClass = reading
    ? reading.state === "paused" || reading.state === "lowBattery"
      ? " quiet"
      : reading.state === "caughtUp"
        ? " settled"
        : ""
    : "";
  return (
    <>
      <div className="reading-control">
        <h3>Background reading</h3>
        <p className={`reading-says${stateClass}`}>{reading ? reading.says : "Looking…"}</p>
        <p className="quiet">{`Model time today: ${modelTime(reading?.minutesToday ?? 0)} · chat included`}</p>
        <Pills
          label="Background reading pace"
          choices={kPaces.map((p) => ({ value: p.value, label: p.label }))}
          value={chosen}
          onPick={pickPace}
        />
        <p className="hint">{`${meaning} Below 20% battery, nothing runs.`}</p>
        {paceError ? <p className="error">{paceError}</p> : null}
      </div>
      {passes.length === 0 ? (
        <p className="quiet">Nothing scheduled yet.</p>
      ) : (
        <ul className="pass-list">
          {passes.map((p) => {
            const outcome = passOutcome(p, ranNowAnswers.get(p.key));
            return (
              <li key={p.key} className="pass-row">
                <div className="pass-text">
                  <p className="pass-says">{p.says}</p>
                  <p className="quiet">{passTiming(p, localOnly)}</p>
                  {outcome ? <p className={outcome.trouble ? "error" : "pass-outcome"}>{outcome.text}</p> : null}
                </div>
                <button type="button" disabled={running !== null} onClick={() => runNow(p.key)} aria-label={`Run now: ${p.says}`}>
                  {running === p.key ? "Running…" : "Run now"}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}

function Filing({ live, localOnly, account }: { live: boolean; localOnly: boolean; account: string | null }) {
  const [kinds, setKinds] = useState<FilingKindRow[] | null>(null);
  const [unplaced, setUnplaced] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const read = useNewest();
  const load = useCallback(() => {
    if (account === null) return;
    const mine = read.next();
    readFilingKinds(account).then(
      (answer) => {
        if (!read.isNewest(mine) || !answer || !Array.isArray(answer.kinds)) return;
        setKinds(answer.kinds);
        setUnplaced(answer.unplaced ?? 0);
        setError(null);
      },
      (e: unknown) => read.isNewest(mine) && setError(errorText(e)),
    );
  }, [account, read]);
  usePoll(load, 24 * 3600_000, live);

  const pick = (row: FilingKindRow, choice: string) => {
    if (busy === row.kind || choice === row.choice) return;
    setBusy(row.kind);
    setFilingChoice(row.kind, choice)
      .then(load, (e: unknown) => setError(errorText(e)))
      .finally(() => setBusy(null));
  };

  return (
    <>
      <p>
        Kelm reads your mail on this computer and finds what it asks of you. What it is sure of, and you have chosen to have
        added, goes on your task list with the email it came from; you can undo it from the task. Everything else waits on
        Suggested for you to decide. “Add to my tasks” applies to asks from the last two weeks and new ones as they arrive,
        at most ten a day, never your whole backlog at once. “Don’t show” only hides: choose again and they come back.
      </p>
      <p className="quiet">
        Never shown, whatever you choose: one-time codes and passwords, footers and disclaimers, and test or simulated mail.
      </p>
      {localOnly ? (
        <p className="quiet">
          This install has no Kelm account, so nothing is added to a task list; “Add to my tasks” behaves as “Suggest it”.
        </p>
      ) : null}
      {error ? (
        <p className="error" role="status">
          {error}
        </p>
      ) : null}
      {account === null ? <p className="quiet">Connect a mailbox and these choices will apply to it.</p> : null}
      {kinds ? (
        <ul className="filing-kinds">
          {kinds.map((row) => {
            const known = kFilingKinds[row.kind];
            const title = known?.title ?? row.kind;
            const { offers, chosen } = filingChoices(row, localOnly);
            return (
              <li key={row.kind} className="filing-kind">
                <h3>{title}</h3>
                {known ? <p>{known.sentence}</p> : null}
                <p className="quiet">{filingCounts(row)}</p>
                <Pills
                  label={title}
                  choices={offers.map((o) => ({ value: o, label: kChoiceLabels[o] ?? o }))}
                  value={chosen}
                  disabled={busy === row.kind}
                  onPick={(c) => pick(row, c)}
                />
              </li>
            );
          })}
        </ul>
      ) : null}
      {unplaced > 0 ? (
        <p className="quiet">{`${unplaced} more ${unplaced === 1 ? "is" : "are"} always suggested: your own promises, and asks Kelm could not place.`}</p>
      ) : null}
    </>
  );
}

function Devices({ live, localOnly }: { live: boolean; localOnly: boolean }) {
  const [devices, setDevices] = useState<DeviceView[] | null>(null);
  const [sync, setSync] = useState<SyncStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [removing, setRemoving] = useState(false);
  const load = useCallback(() => {
    readDevices()
      .then((answer) => {
        setDevices(Array.isArray(answer?.devices) ? answer.devices : []);
        setError(null);
      })
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        readSyncStatus().then(setSync, () => setSync(null));
      });
  }, []);
  usePoll(load, 24 * 3600_000, live && !localOnly);

  if (localOnly) {
    return <p>This install does not sign in to Kelm, so it is not one of your devices and nothing syncs.</p>;
  }
  const remove = (id: string) => {
    setRemoving(true);
    removeDevice(id)
      .then(() => setConfirming(null), (e: unknown) => setError(errorText(e)))
      .finally(() => {
        setRemoving(false);
        load();
      });
  };
  const line = syncLine(sync);
  const received = receivedLine(sync?.received ?? []);
  return (
    <>
      {error ? <p className="error">{error}</p> : null}
      {devices && devices.length === 0 ? <p className="quiet">No devices yet. This one registers on its next sync.</p> : null}
      <ul className="device-list">
        {(devices ?? []).map((d) => (
          <li key={d.id}>
            <p>
              {d.name}
              {d.thisDevice ? " · this computer" : ""}
            </p>
            <p className="quiet">{deviceLine(d)}</p>
            {!d.thisDevice ? (
              confirming === d.id ? (
                <div className="confirm">
                  <button type="button" className="primary" disabled={removing} onClick={() => remove(d.id)}>
                    {removing ? "Removing…" : `Remove ${d.name}`}
                  </button>
                  <button type="button" disabled={removing} onClick={() => setConfirming(null)}>
                    Keep
                  </button>
                </div>
              ) : (
                <button type="button" onClick={() => setConfirming(d.id)}>
                  Remove
                </button>
              )
            ) : null}
          </li>
        ))}
      </ul>
      <h3>Syncing</h3>
      <p className="quiet">
        What Kelm writes (briefs, conversation summaries, and what you owe) goes to your other computers. Your mail does not.
        It stays on the computer that read it.
      </p>
      <p className={line.trouble ? "error" : ""}>{line.text}</p>
      {received ? <p>{received}</p> : null}
    </>
  );
}

function Addresses({ live }: { live: boolean }) {
  const [lists, setLists] = useState<OwnerAddresses | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Why the typed address was not added; it speaks of that text, so editing it clears the line.
  const [addError, setAddError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const take = (answer: unknown) => {
    setLists(readOwnerAddresses(answer));
    setError(null);
  };
  const load = useCallback(() => {
    readOwnerAddressesRaw()
      .then(take)
      .catch((e: unknown) => setError(errorText(e)));
  }, []);
  usePoll(load, 24 * 3600_000, live);

  const add = () => {
    if (busy || text.trim() === "") return;
    const address = checkedAddress(text);
    if (address === null) {
      setAddError("That is not an email address.");
      return;
    }
    setBusy(true);
    setAddError(null);
    addOwnerAlias(address)
      .then((answer) => {
        take(answer);
        setText("");
      })
      .catch((e: unknown) => setAddError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const remove = (address: string) => {
    setBusy(true);
    removeOwnerAlias(address)
      .then(take)
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const signedIn = lists?.signedIn ?? [];
  const connected = (lists?.connected ?? []).filter((a) => !signedIn.includes(a));
  return (
    <>
      <p>Kelm treats mail to these as yours. It doesn’t sign in to the ones you add here, or read them.</p>
      {error ? (
        <p className="error" role="status">
          {error}
        </p>
      ) : null}
      {signedIn.length > 0 ? (
        <div className="address-group">
          <h3>From your Kelm sign-in</h3>
          <ul>
            {signedIn.map((a) => (
              <li key={a}>{a}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {connected.length > 0 ? (
        <div className="address-group">
          <h3>Mailboxes on this computer</h3>
          <ul>
            {connected.map((a) => (
              <li key={a}>{a}</li>
            ))}
          </ul>
        </div>
      ) : null}
      <div className="address-group">
        <h3>Also me</h3>
        {lists && lists.aliases.length > 0 ? (
          <ul>
            {lists.aliases.map((a) => (
              <li key={a}>
                {a}{" "}
                <button type="button" aria-label={`Remove ${a}`} disabled={busy} onClick={() => remove(a)}>
                  Remove
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="quiet">None yet. An old address still on an account somewhere goes here.</p>
        )}
        <form
          className="inline-form"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            add();
          }}
        >
          <input
            type="email"
            aria-label="Another address that is yours"
            placeholder="old.name@example.com"
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setAddError(null);
            }}
          />
          <button type="submit" disabled={busy || text.trim() === ""}>
            Add
          </button>
        </form>
        {addError ? (
          <p className="error" role="status">
            {addError}
          </p>
        ) : null}
      </div>
    </>
  );
}

function Notifications({ live }: { live: boolean }) {
  const [prefs, setPrefs] = useState<NotifyPrefs | null>(null);
  const [history, setHistory] = useState<Notification[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState<string | null>(null);
  const read = useNewest();
  const load = useCallback(() => {
    const mine = read.next();
    readNotifyPrefs()
      .then((p) => {
        if (read.isNewest(mine)) setPrefs(p);
      })
      .catch((e: unknown) => read.isNewest(mine) && setError(errorText(e)))
      .finally(() => {
        readNotifyHistory().then(
          (list) => read.isNewest(mine) && setHistory(Array.isArray(list) ? list : []),
          () => {},
        );
      });
  }, [read]);
  usePoll(load, 10_000, live);

  const change = (next: NotifyPrefs) => {
    setPrefs(next);
    setError(null);
    read.drop();
    setNotifyPrefs(next).then(setPrefs, (e: unknown) => {
      setError(errorText(e));
      load();
    });
  };
  const test = () => {
    setTested(null);
    sendNotifyTest()
      .then((d) => setTested(testAnswer(d)), (e: unknown) => setTested(errorText(e)))
      .finally(load);
  };
  const ends = focusEnds(prefs?.focus ?? null);
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          checked={prefs ? prefs.enabled : true}
          disabled={prefs === null}
          onChange={(e) => prefs && change({ ...prefs, enabled: e.target.checked })}
        />
        Tell me when something needs me
      </label>
      <p className="hint">
        A failed payment, a broken build, an outage, a security alert, something about to expire, a new order or lead. Checked
        every minute while this computer is awake.
      </p>
      <label className="check">
        <input
          type="checkbox"
          checked={ends !== null}
          disabled={!prefs?.enabled}
          onChange={(e) => prefs && change({ ...prefs, focus: e.target.checked ? "22:00-08:00" : null })}
        />
        Focus hours
      </label>
      <p className="hint">
        Only security alerts, outages and failed payments get through. Everything else waits, and one notification names it
        when focus hours end.
      </p>
      {ends && prefs ? (
        <div className="focus-window">
          <label>
            From
            <input
              type="time"
              value={ends[0]}
              disabled={!prefs.enabled}
              onChange={(e) => e.target.value !== "" && change({ ...prefs, focus: `${e.target.value}-${ends[1]}` })}
            />
          </label>
          <label>
            to
            <input
              type="time"
              value={ends[1]}
              disabled={!prefs.enabled}
              onChange={(e) => e.target.value !== "" && change({ ...prefs, focus: `${ends[0]}-${e.target.value}` })}
            />
          </label>
        </div>
      ) : null}
      {error ? <p className="error">{error}</p> : null}
      <div className="inline-form">
        <button type="button" onClick={test}>
          Send a test
        </button>
        {tested ? <span role="status">{tested}</span> : null}
      </div>
      <h3>What Kelm told you, and why</h3>
      {history.length === 0 ? (
        <p className="quiet">Nothing yet. Kelm has not needed to interrupt you.</p>
      ) : (
        <ul className="notify-history">
          {history.map((n) => (
            <li key={n.id} className={n.delivery === "shown" ? "" : "quiet"}>
              <p>{`${n.title} · ${relativePhrase(n.at)}`}</p>
              <p>{n.body}</p>
              <p className="quiet">{`${n.why} ${fate(n)}`}</p>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function Updates({ update }: { update: UpdateState }) {
  const installing = update.progress !== null && !update.installed;
  const line = updateStateLine({
    installed: update.installed,
    installing,
    checking: update.checking,
    standing: update.standing,
    lastCheckAt: update.lastCheckAt,
  });
  let button: ReactNode;
  if (update.installed) {
    button = (
      <button type="button" className="primary" onClick={update.relaunch}>
        Restart to finish
      </button>
    );
  } else if (update.standing?.state === "ready") {
    button = (
      <button type="button" className="primary" disabled={installing} onClick={update.install}>
        {installing ? "Installing…" : `Install ${update.standing.version}`}
      </button>
    );
  } else {
    button = (
      <button type="button" disabled={update.checking} onClick={update.check}>
        {update.checking ? "Checking…" : "Check now"}
      </button>
    );
  }
  return (
    <>
      <p role="status">{line}</p>
      {button}
      {update.installError ? <p className="error">{update.installError}</p> : null}
    </>
  );
}

export function runningVersion(update: UpdateState): string | null {
  const s = update.standing;
  if (!s) return null;
  return (s.state === "ready" ? s.current : s.version) || null;
}

export function SettingsSheet(p: SettingsInputs) {
  const [remembered, setRemembered] = useState("passes");
  const [viewer, setViewer] = useState<"http" | "ai" | null>(null);
  const active = p.section ?? remembered;
  // A sheet opened at a section stays there the next time it opens without one.
  useEffect(() => {
    if (p.section !== null) setRemembered(p.section);
  }, [p.section]);
  const live = (id: string) => p.open && active === id;
  const version = runningVersion(p.update);
  return (
    <>
      <SectionedSheet
        open={p.open}
        onClose={p.onClose}
        title="Settings"
        sections={kSettingsSections}
        active={active}
        onSelect={(id) => {
          setRemembered(id);
          p.onSelect(id);
        }}
      >
        <Section id="passes" active={active === "passes"}>
          <Passes open={p.open} live={live("passes")} localOnly={p.localOnly} />
        </Section>
        <Section id="filing" active={active === "filing"}>
          <Filing live={live("filing")} localOnly={p.localOnly} account={p.mailAccount ?? p.account} />
        </Section>
        <Section id="devices" active={active === "devices"}>
          <Devices live={live("devices")} localOnly={p.localOnly} />
        </Section>
        <Section id="addresses" active={active === "addresses"}>
          <Addresses live={live("addresses")} />
        </Section>
        <Section id="notifications" active={active === "notifications"}>
          <Notifications live={live("notifications")} />
        </Section>
        <Section id="personal" active={active === "personal"}>
          <PersonalSection live={live("personal")} />
        </Section>
        <Section id="style" active={active === "style"}>
          <StyleSection live={live("style")} />
        </Section>
        {live("data") ? (
          <Section id="data" active>
            <YourData account={p.account} signedIn={p.signedIn} localOnly={p.localOnly} />
          </Section>
        ) : null}
        <Section id="updates" active={active === "updates"}>
          <Updates update={p.update} />
        </Section>
        <Section id="debug" active={active === "debug"}>
          <ul className="debug-rows">
            <li>
              <div>
                <h3>Logs Terminal</h3>
                <p className="quiet">Every call off this machine — Kelm API, local models, web search.</p>
              </div>
              <button type="button" aria-label="Open Logs Terminal" onClick={() => setViewer("http")}>
                Open
              </button>
            </li>
            <li>
              <div>
                <h3>AI Logs</h3>
                <p className="quiet">Every model turn — which model, what was sent, what came back.</p>
              </div>
              <button type="button" aria-label="Open AI Logs" onClick={() => setViewer("ai")}>
                Open
              </button>
            </li>
          </ul>
        </Section>
        <Section id="about" active={active === "about"}>
          <p className="about-version">{`Kelm ${version ?? ""}`.trim()}</p>
        </Section>
      </SectionedSheet>
      <CallLogViewer kind={viewer ?? "http"} open={p.open && viewer !== null} onClose={() => setViewer(null)} />
    </>
  );
}
