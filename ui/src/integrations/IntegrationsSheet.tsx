// The Integrations sheet: WhatsApp's reader, the mailboxes this computer reads, and which model
// does each kind of work. Everything goes through commands; the sheet keeps only what is on screen.

import { useEffect, useRef, useState } from "react";
import { Channel, invoke, openDialog, transportKind } from "../bridge/bridge";
import { Address } from "../lib/Address";
import type { ActionRow, AiConfig, Integration, MailAccount, PassStatus, ProviderStatus, Route } from "../commands/generated";
import { openExternal, readMailAccounts, readPassStatus } from "../commands/shell";
import { CodeMarks } from "../lib/CodeMarks";
import { PathForm } from "../lib/FolderPathForm";
import { errorText } from "../lib/errors";
import { claudeModels, openaiModels } from "../lib/models";
import { useEvent } from "../bridge/useEvent";
import { compactAge, count } from "../lib/texts";
import { SectionedSheet } from "../lib/SectionedSheet";
import type { MailCheck, SyncEvent } from "./integrations";
import {
  checkLine,
  forgetLine,
  gmailArgs,
  imapArgs,
  latestCheck,
  offeredRoutes,
  providerLabel,
  readCap,
  readLine,
  readPort,
  sections,
  syncCheck,
  whatsappRow,
} from "./integrations";

const kAppPasswordPage = "https://myaccount.google.com/apppasswords";

type Props = {
  open: boolean;
  section: string | null;
  onSelect: (id: string) => void;
  onClose: () => void;
  onAiChange: (config: AiConfig) => void;
  localOnly?: boolean;
};

export function IntegrationsSheet({ open, section, onSelect, onClose, onAiChange, localOnly = false }: Props) {
  const [active, setActive] = useState<string>("whatsapp");
  const [rows, setRows] = useState<Integration[] | null>(null);
  useEffect(() => {
    if (open && section) setActive(section);
  }, [open, section]);
  const readRows = () =>
    invoke("integrations_status").then(
      (r) => Array.isArray(r) && setRows(r),
      () => {},
    );
  useEffect(() => {
    if (open) readRows();
  }, [open]);

  const enabled = (id: string) => rows?.some((r) => r.id === id && r.enabled) ?? false;
  return (
    <SectionedSheet
      open={open}
      onClose={onClose}
      title="Integrations"
      sections={sections.map((s) => ({
        id: s.id,
        label: s.label,
        group: s.group,
        badge: enabled(s.id) ? <span className="on-dot" aria-label="on" /> : undefined,
      }))}
      active={active}
      onSelect={(id) => {
        setActive(id);
        onSelect(id);
      }}
    >
      {!open ? null : active === "mail" ? (
        <MailSection localOnly={localOnly} />
      ) : active === "ai" ? (
        <AiSection onChange={onAiChange} localOnly={localOnly} />
      ) : (
        <WhatsAppSection row={whatsappRow(rows)} reread={readRows} />
      )}
    </SectionedSheet>
  );
}

function MailSection({ localOnly }: { localOnly: boolean }) {
  const [accounts, setAccounts] = useState<MailAccount[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);
  const [alsoDelete, setAlsoDelete] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [outlookBusy, setOutlookBusy] = useState(false);
  const [outlookError, setOutlookError] = useState<string | null>(null);
  const [gmail, setGmail] = useState({ address: "", password: "" });
  const [gmailBusy, setGmailBusy] = useState(false);
  const [gmailError, setGmailError] = useState<string | null>(null);
  const [imap, setImap] = useState({ address: "", password: "", host: "", port: "", username: "" });
  const [imapBusy, setImapBusy] = useState(false);
  const [imapError, setImapError] = useState<string | null>(null);
  // The background mail pass's last run, and the reading this sheet started after a connect.
  const [mailPass, setMailPass] = useState<PassStatus | null>(null);
  const [synced, setSynced] = useState<MailCheck | null>(null);
  const busy = useRef({ outlook: false, gmail: false, imap: false, remove: false });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const readList = () =>
    readMailAccounts().then(
      (list) => {
        if (!live.current) return;
        setListError(null);
        setAccounts(Array.isArray(list) ? list : []);
      },
      (error: unknown) => live.current && setListError(errorText(error)),
    );
  // A failed read keeps the line shown: the list's own error line says what could not be read.
  const readCheck = () =>
    readPassStatus().then(
      (list) => live.current && Array.isArray(list) && setMailPass(list.find((p) => p.key === "mail") ?? null),
      () => {},
    );
  useEffect(() => {
    readList();
    readCheck();
  }, []);
  // The mail pass read the mailboxes: their rows and the last check change with it.
  useEvent("kelm://pass-ran", (event) => {
    if (!Array.isArray(event.payload) || event.payload[0] !== "mail") return;
    readList();
    readCheck();
  });

  // The reading after a connect says how it went as it ends; a refused start (one already runs)
  // leaves that run to say it.
  const connected = () => {
    readList();
    const events: SyncEvent[] = [];
    invoke("mail_sync_local", { onEvent: new Channel<SyncEvent>((e) => events.push(e)) }).then(
      (reports) => {
        if (!live.current) return;
        setSynced(syncCheck(events, reports, new Date().toISOString()));
        readList();
      },
      () => {},
    );
  };
  const check = checkLine(latestCheck(mailPass, synced), new Date(), accounts ?? []);

  const connect = (
    kind: "outlook" | "gmail" | "imap",
    call: () => Promise<unknown>,
    setBusy: (b: boolean) => void,
    setError: (e: string | null) => void,
    onDone: () => void,
  ) => {
    if (busy.current[kind]) return;
    busy.current[kind] = true;
    setBusy(true);
    setError(null);
    call().then(
      () => {
        busy.current[kind] = false;
        if (!live.current) return;
        setBusy(false);
        onDone();
        connected();
      },
      (error: unknown) => {
        busy.current[kind] = false;
        if (!live.current) return;
        setBusy(false);
        setError(errorText(error));
      },
    );
  };

  const remove = (id: string) => {
    if (busy.current.remove) return;
    busy.current.remove = true;
    setRemoving(id);
    setRemoveError(null);
    invoke("mail_account_remove", { id, deleteMessages: alsoDelete }).then(
      () => {
        busy.current.remove = false;
        if (!live.current) return;
        setRemoving(null);
        setConfirming(null);
        setAlsoDelete(false);
        readList();
      },
      (error: unknown) => {
        busy.current.remove = false;
        if (!live.current) return;
        setRemoving(null);
        setRemoveError(errorText(error));
      },
    );
  };

  // An error spoke of what was typed then; the founder changing the form answers it.
  const editImap = (patch: Partial<typeof imap>) => {
    setImap({ ...imap, ...patch });
    setImapError(null);
  };
  const editGmail = (patch: Partial<typeof gmail>) => {
    setGmail({ ...gmail, ...patch });
    setGmailError(null);
  };

  const port = readPort(imap.port);
  const imapReady = imapArgs(imap);
  const gmailReady = gmailArgs(gmail.address, gmail.password);

  return (
    <section className="sheet-section" aria-labelledby="mail-section-title">
      <h2 id="mail-section-title">Mail</h2>
      <p className="quiet">
        {localOnly
          ? "Mailboxes this machine reads and keeps on its own disk."
          : "Mailboxes this machine reads and keeps on its own disk, on top of whatever Kelm’s servers already show you."}
      </p>
      {listError ? (
        <p className="error" role="alert">
          {listError}
        </p>
      ) : null}
      {check && accounts !== null && accounts.length > 0 ? (
        <p className={check.trouble ? "error mail-check" : "quiet mail-check"} role="status">
          {check.text}
        </p>
      ) : null}
      {accounts === null ? (
        listError ? null : <p className="quiet">Reading connected accounts…</p>
      ) : accounts.length === 0 ? (
        <p className="quiet">No mailboxes connected yet.</p>
      ) : (
        <ul className="accounts" aria-label="Connected mailboxes">
          {accounts.map((a) => (
            <li key={a.id} className="account">
              <div>
                <strong>
                  <Address address={a.address} />
                </strong> <span className="tag">{providerLabel(a)}</span>
                {a.imapHost ? <span className="quiet"> {a.imapHost}</span> : null}
                <span className="quiet"> {a.lastSyncAt ? `synced ${compactAge(a.lastSyncAt)}` : "never synced"}</span>
              </div>
              <button
                type="button"
                disabled={removing !== null && removing !== a.id}
                onClick={() => {
                  setConfirming(a.id);
                  setAlsoDelete(false);
                  setRemoveError(null);
                }}
              >
                Disconnect
              </button>
              {confirming === a.id ? (
                <div className="confirm" role="group" aria-label={`Disconnect ${a.address}`}>
                  <label className="confirm-choice">
                    <input type="checkbox" checked={alsoDelete} onChange={(e) => setAlsoDelete(e.target.checked)} /> Also delete its mail from this computer
                  </label>
                  {/* The two answers stand together on their own line: beside the box, "Keep it"
                      read as keeping the mail rather than the mailbox. */}
                  <div className="confirm-actions">
                    <button
                      type="button"
                      disabled={removing === a.id}
                      onClick={(e) => {
                        // The focus goes back to the row's Disconnect, not to the page under the sheet.
                        e.currentTarget.closest("li")?.querySelector<HTMLButtonElement>(":scope > button")?.focus();
                        setConfirming(null);
                      }}
                    >
                      Keep it
                    </button>
                    <button type="button" className="primary" disabled={removing === a.id} onClick={() => remove(a.id)}>
                      {removing === a.id ? "Disconnecting…" : "Disconnect this mailbox"}
                    </button>
                  </div>
                  {removeError ? (
                    <p className="error" role="alert">
                      {removeError}
                    </p>
                  ) : null}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      )}

      <div className="block">
        <h3>Outlook</h3>
        <p className="quiet">Opens your browser to sign in with Microsoft, then comes back here on its own.</p>
        <button
          type="button"
          disabled={outlookBusy}
          onClick={() => connect("outlook", () => invoke("mail_connect_graph"), setOutlookBusy, setOutlookError, () => {})}
        >
          {outlookBusy ? "Waiting for the browser…" : "Connect Outlook"}
        </button>
        {outlookError ? <Trouble text={outlookError} /> : null}
      </div>

      <form
        className="block"
        aria-label="Gmail"
        onSubmit={(e) => {
          e.preventDefault();
          if (!gmailReady) return;
          connect("gmail", () => invoke("mail_connect_imap", gmailReady), setGmailBusy, setGmailError, () =>
            setGmail({ address: "", password: "" }),
          );
        }}
      >
        <h3>Gmail</h3>
        <p className="quiet">
          Needs an app password, not your regular one — Google only issues those once 2-step verification is turned on for the account.{" "}
          <button type="button" className="link" onClick={() => openExternal(kAppPasswordPage).catch(() => {})}>
            Create an app password
          </button>
        </p>
        <label>
          Address
          <input type="email" placeholder="you@gmail.com" value={gmail.address} onChange={(e) => editGmail({ address: e.target.value })} />
        </label>
        <label>
          App password
          <input type="password" placeholder="16 characters, no spaces" value={gmail.password} onChange={(e) => editGmail({ password: e.target.value })} />
        </label>
        <button type="submit" disabled={!gmailReady || gmailBusy}>
          {gmailBusy ? "Checking…" : "Connect Gmail"}
        </button>
        {gmailError ? <Trouble text={gmailError} /> : null}
      </form>

      <form
        className="block"
        aria-label="Other mail (IMAP)"
        onSubmit={(e) => {
          e.preventDefault();
          if (!imapReady) return;
          connect("imap", () => invoke("mail_connect_imap", imapReady), setImapBusy, setImapError, () =>
            setImap({ address: "", password: "", host: "", port: "", username: "" }),
          );
        }}
      >
        <h3>Other mail (IMAP)</h3>
        <p className="quiet">
          Any mailbox that speaks IMAP. Your provider’s help pages list the server name. Kelm connects over TLS and only reads — it never sends, moves or marks your mail. iCloud, Yahoo and some others need an app password here rather than your usual one.
        </p>
        <label>
          Email address
          <input type="email" autoComplete="off" placeholder="you@example.com" value={imap.address} onChange={(e) => editImap({ address: e.target.value })} />
        </label>
        <label>
          Password
          <input type="password" autoComplete="off" value={imap.password} onChange={(e) => editImap({ password: e.target.value })} />
        </label>
        <label>
          IMAP server
          <input
            type="text"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder="imap.example.com"
            value={imap.host}
            onChange={(e) => editImap({ host: e.target.value })}
          />
        </label>
        <label>
          Port
          <input type="text" inputMode="numeric" placeholder="993" value={imap.port} onChange={(e) => editImap({ port: e.target.value })} />
        </label>
        {port === null ? <p className="error">A port is a number from 1 to 65535.</p> : null}
        <label>
          Sign-in name
          <input
            type="text"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            placeholder="Same as the email address"
            value={imap.username}
            onChange={(e) => editImap({ username: e.target.value })}
          />
        </label>
        <button type="submit" disabled={!imapReady || imapBusy}>
          {imapBusy ? "Checking…" : "Connect mailbox"}
        </button>
        {imapError ? <Trouble text={imapError} /> : null}
      </form>
    </section>
  );
}

// A connect's failure, under the button that made the call: the button sits low in a long pane, so
// the sentence brings itself into view rather than landing below the fold.
function Trouble({ text }: { text: string }) {
  const line = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    line.current?.scrollIntoView?.({ block: "nearest" });
  }, [text]);
  return (
    <p ref={line} className="error" role="alert">
      {text}
    </p>
  );
}

function WhatsAppSection({ row, reread }: { row: Integration; reread: () => Promise<unknown> }) {
  const [toggling, setToggling] = useState(false);
  const [reading, setReading] = useState(false);
  const [forgetting, setForgetting] = useState(false);
  const [result, setResult] = useState<string | null>(null);

  const toggle = () => {
    if (toggling) return;
    setToggling(true);
    invoke("set_integration", { id: "whatsapp", enabled: !row.enabled })
      .then(() => reread())
      .catch(() => {})
      .finally(() => setToggling(false));
  };
  const read = () => {
    if (reading) return;
    setReading(true);
    invoke("whatsapp_sync")
      .then((r) => setResult(readLine(r)))
      .catch(() => {})
      .finally(() => setReading(false));
  };
  const forget = () => {
    if (forgetting) return;
    setForgetting(true);
    invoke("whatsapp_forget")
      .then((n) => setResult(forgetLine(Number(n))))
      .catch(() => {})
      .finally(() => setForgetting(false));
  };

  return (
    <section className="sheet-section" aria-labelledby="whatsapp-section-title">
      <h2 id="whatsapp-section-title">WhatsApp</h2>
      <p className="quiet">{row.enabled ? "On · reading this computer’s WhatsApp" : "Off · reads nothing until you turn it on"}</p>
      <p>Kelm reads the WhatsApp app’s own message store on this computer — the same file WhatsApp itself writes when it shows you a chat.</p>
      <ul className="claims">
        <li>
          <strong>Kelm does not sign in to WhatsApp.</strong> It does not link a device, scan a QR code, or contact WhatsApp’s servers. Your account is never touched, so there is nothing for WhatsApp to suspend.
        </li>
        <li>
          <strong>Kelm cannot send.</strong> No replies, no reactions, no marking read, no typing indicators. Reading only — there is a test in this app that fails if that ever stops being true.
        </li>
        <li>
          <strong>Nothing leaves this computer.</strong> WhatsApp messages are never uploaded, never synced, and never sent to a hosted model.
        </li>
      </ul>
      <p className="quiet">Your chats contain other people’s words. Kelm reads them the way you do, on your machine, and keeps them there.</p>
      {!row.available ? (
        <p className="quiet">The WhatsApp desktop app is not installed, or has never been signed in. There is nothing on this machine for Kelm to read yet.</p>
      ) : null}
      <div className="buttons">
        <button type="button" disabled={toggling || (!row.enabled && !row.available)} onClick={toggle}>
          {row.enabled ? "Turn off" : "Turn on"}
        </button>
        {row.enabled ? (
          <button type="button" disabled={reading} onClick={read}>
            {reading ? "Reading…" : "Read now"}
          </button>
        ) : null}
        <button type="button" disabled={forgetting} onClick={forget}>
          {forgetting ? "Forgetting…" : "Forget what Kelm read"}
        </button>
      </div>
      {result ? <p role="status">{result}</p> : null}
      <p className="quiet small">
        {row.enabled
          ? "Turning this off stops the reading. What Kelm has already read stays on this computer until you use Forget above — which erases the WhatsApp history and nothing else. You can read it again afterwards."
          : "Needs the WhatsApp desktop app installed and signed in. Turn this off at any time."}
      </p>
    </section>
  );
}

const routeLabels: Record<Route, string> = { kelm: "Kelm AI", local: "Local LLM", claude: "Claude", openai: "OpenAI" };

const providers = {
  claude: {
    name: "Claude",
    cli: "Claude CLI",
    key: "Anthropic key",
    vendor: "Anthropic",
    signIn: "Uses the Claude subscription you are signed in to in the Claude CLI.",
    install: "npm i -g @anthropic-ai/claude-code",
    examplePath: "/usr/local/bin/claude",
    defaultHint: "Sonnet 5.5 on a key; the CLI's own choice on a subscription",
    models: claudeModels,
  },
  openai: {
    name: "OpenAI",
    cli: "Codex CLI",
    key: "OpenAI key",
    vendor: "OpenAI",
    signIn: "Uses your ChatGPT subscription. Run `codex login` once in a terminal to sign in.",
    install: "npm i -g @openai/codex",
    examplePath: "/usr/local/bin/codex",
    defaultHint: "GPT-6.1 Sol, or GPT-6 Luna for the brief",
    models: openaiModels,
  },
} as const;

function AiSection({ onChange, localOnly }: { onChange: (config: AiConfig) => void; localOnly: boolean }) {
  const [config, setConfig] = useState<AiConfig | null>(null);
  const [local, setLocal] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke("ai_config")
      .then((c) => {
        if (live) setConfig(c);
      }, (e: unknown) => live && setError(errorText(e)))
      .then(() => invoke("list_models"))
      .then(
        (m) => live && setLocal(Array.isArray(m) ? m : []),
        () => live && setLocal([]),
      );
    return () => {
      live = false;
    };
  }, []);

  const apply = (call: Promise<AiConfig>) =>
    call.then(
      (c) => {
        setConfig(c);
        setError(null);
        onChange(c);
      },
      (e: unknown) => setError(errorText(e)),
    );

  return (
    <section className="sheet-section" aria-labelledby="ai-section-title">
      <h2 id="ai-section-title">AI</h2>
      <p className="quiet">Which model does each kind of work, and how Kelm reaches it.</p>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {config ? (
        <>
          <h3>What runs where</h3>
          <ul className="actions">
            {config.actions.map((a) => (
              <ActionRouteRow key={a.id} action={a} local={local} localOnly={localOnly} apply={apply} />
            ))}
          </ul>
          {(["claude", "openai"] as const).map((p) => (
            <ProviderBlock key={p} row={config[p]} id={p} apply={apply} />
          ))}
        </>
      ) : null}
    </section>
  );
}

function ActionRouteRow({
  action,
  local,
  localOnly,
  apply,
}: {
  action: ActionRow;
  local: string[];
  localOnly: boolean;
  apply: (call: Promise<AiConfig>) => void;
}) {
  const send = (route: Route, model: string | null) => apply(invoke("set_ai_action", { action: action.id, route, model }));
  const options: { value: string; label: string }[] = [];
  if (action.route === "local") {
    options.push({ value: "", label: "Automatic" });
    if (action.model && !local.includes(action.model)) options.push({ value: action.model, label: action.model });
    for (const m of local) options.push({ value: m, label: m });
  } else if (action.route === "claude" || action.route === "openai") {
    const table = providers[action.route].models;
    if (table.length > 0) {
      options.push({ value: "", label: "Default" });
      if (action.model && !table.some((m) => m.id === action.model)) options.push({ value: action.model, label: action.model });
      for (const m of table) options.push({ value: m.id, label: `${m.label}${m.recommended ? " · Recommended" : ""} — ${m.price} per 1M tokens${m.note ? ` · ${m.note}` : ""}` });
    }
  }
  return (
    <li className="action">
      <div>
        <strong>{action.label}</strong> <span className="quiet">{action.blurb}</span>
      </div>
      {action.locked ? <p className="quiet">{action.locked}</p> : null}
      {action.needsChoice ? <p className="error">Not set, and the app runs on Kelm AI, where agents cannot. Choose one here before handing work over.</p> : null}
      {action.locked ? (
        <span aria-label={`${action.label} runs on ${routeLabels[action.route]}`}>{routeLabels[action.route]}</span>
      ) : (
        <select aria-label={`Provider for ${action.label}`} value={action.route} onChange={(e) => send(e.target.value as Route, null)}>
          {offeredRoutes(action, localOnly).map(({ route, unreachable }) => (
            <option key={route} value={route} disabled={unreachable}>
              {unreachable ? `${routeLabels[route]} — not reachable in local-only mode` : routeLabels[route]}
            </option>
          ))}
        </select>
      )}
      {action.route !== "kelm" && options.length > 0 ? (
        <select aria-label={`Model for ${action.label}`} value={action.model ?? ""} onChange={(e) => send(action.route, e.target.value === "" ? null : e.target.value)}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      ) : null}
    </li>
  );
}

function ProviderBlock({ row, id, apply }: { row: ProviderStatus | undefined; id: "claude" | "openai"; apply: (call: Promise<AiConfig>) => Promise<void> | void }) {
  const p = providers[id];
  // In serve mode no file dialog can open on the computer Kelm runs on: the path is typed.
  const serve = transportKind() === "websocket";
  const [key, setKey] = useState("");
  const [cap, setCap] = useState(row?.capPerDay ? String(row.capPerDay) : "");
  const [capWarning, setCapWarning] = useState(false);
  useEffect(() => {
    setCap(row?.capPerDay ? String(row.capPerDay) : "");
    setCapWarning(false);
  }, [row?.capPerDay]);
  if (!row) return null;
  const saveKey = () => {
    const text = key.trim();
    if (!text) return;
    Promise.resolve(apply(invoke("set_provider_key", { provider: id, key: text }))).finally(() => setKey(""));
  };
  const saveCap = () => {
    const tokens = readCap(cap);
    if (tokens === undefined) {
      setCapWarning(true);
      return;
    }
    setCapWarning(false);
    apply(invoke("set_provider_cap", { provider: id, tokens }));
  };
  return (
    <div className="block provider">
      <h3>
        {p.name} <span className="quiet">{row.ready ? `Ready · ${row.flavour === "cli" ? p.cli : p.key}` : <CodeMarks text={row.why ?? ""} />}</span>
      </h3>
      <div role="group" aria-label={`How Kelm reaches ${p.name}`} className="pills">
        <button type="button" aria-pressed={row.flavour === "cli"} onClick={() => apply(invoke("set_provider_flavour", { provider: id, flavour: "cli" }))}>
          {`${p.cli} · subscription`}
        </button>
        <button type="button" aria-pressed={row.flavour === "api"} onClick={() => apply(invoke("set_provider_flavour", { provider: id, flavour: "api" }))}>
          {`${p.key} · pay per token`}
        </button>
      </div>
      {row.flavour === "cli" ? (
        <div>
          <p>
            <code>{row.cliPath ?? "Not found"}</code>
            {/* Where the path came from, said only of a path there is. */}
            {row.cliPath !== null && row.cliPath !== undefined ? (
              <span className="quiet">{` ${row.cliSource === "setting" ? "your choice" : "found automatically"}`}</span>
            ) : null}
          </p>
          {serve ? (
            <PathForm
              lead={`This page is open in a browser, which cannot browse the files of the computer Kelm runs on. Type the path of the ${p.cli} there:`}
              label={`Path of the ${p.cli} on the computer Kelm runs on`}
              placeholder={p.examplePath}
              submit="Use it"
              take={(path) => apply(invoke("set_provider_cli", { provider: id, path }))}
            />
          ) : (
            <button
              type="button"
              onClick={() =>
                openDialog({ multiple: false, directory: false }).then(
                  (path) => {
                    if (typeof path === "string") apply(invoke("set_provider_cli", { provider: id, path }));
                  },
                  () => {},
                )
              }
            >
              Choose…
            </button>
          )}
          {row.cliSource === "setting" ? (
            <button type="button" onClick={() => apply(invoke("set_provider_cli", { provider: id, path: null }))}>
              Reset to automatic
            </button>
          ) : null}
          {row.cliProblem ? (
            <p className="error">
              <CodeMarks text={row.cliProblem} />
            </p>
          ) : null}
          <p className="quiet">
            <CodeMarks text={p.signIn} /> Not installed? <code>{p.install}</code>
          </p>
        </div>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            saveKey();
          }}
        >
          <input
            type="password"
            autoComplete="off"
            spellCheck={false}
            aria-label={`${p.vendor} API key`}
            placeholder={row.hasKey ? "A key is saved. Paste a new one to replace it." : `Paste your ${p.vendor} API key`}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <button type="submit" disabled={!key.trim()}>
            Save
          </button>
          {row.hasKey ? (
            <button type="button" onClick={() => apply(invoke("set_provider_key", { provider: id, key: null }))}>
              Remove
            </button>
          ) : null}
          <p className="quiet">{`Kept in the system keyring and sent only to ${p.vendor}. Kelm never shows it again. Chat on a key has all of Kelm's tools, the same as on your own machine.`}</p>
        </form>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          saveCap();
        }}
      >
        <label>
          Max tokens per day
          <input type="text" inputMode="numeric" placeholder="No cap" value={cap} onChange={(e) => setCap(e.target.value)} />
        </label>
        <button type="submit">Save</button>
        {capWarning ? <p className="error">A whole number of tokens, or blank for no cap.</p> : null}
        <p className="quiet">
          {`${row.capPerDay ? `${count(row.usedToday)} of ${count(row.capPerDay)} used today.` : `${count(row.usedToday)} used today.`} Counts the subscription and the key together, and resets at midnight. Once reached, calls to ${p.name} wait for tomorrow.`}
        </p>
      </form>
    </div>
  );
}
