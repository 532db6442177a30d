// The set-up view: the four things Kelm's work on this computer needs, each ticked off from live
// state. It holds nothing of its own; every line follows from what the page shell hands it.

import type { ReactNode } from "react";
import { useEffect, useRef, useState } from "react";
import type { Route, RouteStatus } from "../../commands/generated";
import type { WorkspaceStatus } from "../../commands/generated";
import type { LocalModelStatus } from "../../commands/generated";
import { CodeMarks } from "../../lib/CodeMarks";
import { FolderPathForm } from "../../lib/FolderPathForm";
import { kDownloadedReader, kOllamaDownloadPage, kPreferredReaderPull, readsWithDownloaded } from "../../lib/models";
import type { QuestAgent, SetupFacts, StepId, StepState } from "./steps";
import {
  headline,
  leadStep,
  phaseText,
  readerButton,
  readerLine,
  routeLabel,
  stepStates,
  stillToDo,
  workPercent,
} from "./steps";

export type SetupInputs = {
  email: string | null;
  // Local-only mode: no account is signed in to, by configuration.
  localOnly: boolean;
  facts: SetupFacts;
  folder: WorkspaceStatus | null;
  attaching: boolean;
  // Why the last folder choice did not attach, as the program said it.
  folderError: string | null;
  chatRoute: Route;
  // What quests run in, and whether it is here; null while not known.
  quests?: QuestAgent | null;
  attach: () => void;
  // Serve mode: the page is in a browser that cannot show the computer's folders or open its
  // browser, so the folder is typed and the download page is a link this browser opens.
  serve?: boolean;
  attachPath?: (path: string) => void;
  pickRoute: (route: Route) => void;
  connectMail: () => void;
  setUpReader: () => void;
  // Why the last press of the reader's set-up was refused, as the program said it.
  readerRefusal?: string | null;
  // Why the last choice of where to think was refused, as the program said it.
  routeRefusal?: string | null;
  getReader: () => void;
  dismiss: () => void;
};

function Step({ n, title, state, children }: { n: number; title: string; state: StepState; children: ReactNode }) {
  return (
    <li className={`setup-step setup-${state}`}>
      {state === "done" ? (
        <span className="setup-mark" role="img" aria-label="Done">
          ✓
        </span>
      ) : (
        <span className="setup-mark" aria-hidden="true">
          {n}
        </span>
      )}
      <div className="setup-body">
        <h2>{title}</h2>
        {children}
      </div>
    </li>
  );
}

function ReaderLine({ status, serve }: { status: LocalModelStatus | null; serve: boolean }) {
  switch (readerLine(status)) {
    case "checking":
      return <p>Checking for Ollama…</p>;
    case "work": {
      const work = status!.work!;
      const percent = workPercent(work);
      const bar = work.phase === "downloading" || work.phase === "pulling";
      return (
        <>
          <p className="setup-work">
            {`${phaseText(work.phase)}…`}
            {percent !== null ? ` ${percent}%` : ""}
          </p>
          {bar ? (
            <div
              className={`progress${percent === null ? " progress-unknown" : ""}`}
              role="progressbar"
              aria-label={phaseText(work.phase)}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent ?? undefined}
            >
              <div className="progress-fill" style={{ width: `${percent ?? 30}%` }} />
            </div>
          ) : null}
        </>
      );
    }
    case "ready": {
      const model = status!.model!;
      return (
        <p>
          Kelm reads your mail with <code>{model}</code>, on this computer, at no cost to any subscription.
          {readsWithDownloaded(model) ? (
            <>
              {" "}
              For steadier results, <code>{kPreferredReaderPull}</code>; Kelm switches to it by itself.
            </>
          ) : null}
        </p>
      );
    }
    case "remote":
      return (
        <p>
          Ollama is set to another machine, and it is not answering. Kelm reads mail there, and does not install or start
          anything on it.
        </p>
      );
    case "on":
      return (
        <p>
          Ollama is on. Kelm needs one model to read with, <code>{kDownloadedReader}</code>, a 3.3 GB download.
        </p>
      );
    case "off":
      return <p>Ollama is installed but off. Kelm turns it on whenever it needs to read your mail, so you never have to.</p>;
    case "absent":
      if (!status!.canInstall) {
        return (
          <p>
            Kelm reads your mail, summarising it and finding what you owe, with an AI model that runs on this computer, so
            that work happens here and never spends your Claude subscription. The model runs in <strong>Ollama</strong>, a
            free app that this build of Kelm cannot install for you: it has no published checksum to check the download
            against. {serve ? "Get Ollama from ollama.com and install it on the computer Kelm runs on" : "Get Ollama from ollama.com and install it"}; Kelm turns it on and downloads its 3.3 GB model from then
            on. It wants a computer with 8 GB of memory. Until then, Kelm keeps your mail but cannot read it.
          </p>
        );
      }
      return (
        <p>
          Kelm reads your mail, summarising it and finding what you owe, with an AI model that runs on this computer, so
          that work happens here and never spends your Claude subscription. The model runs in <strong>Ollama</strong>, a
          free app. Installing takes one click: Ollama itself, then a 3.3 GB model. It wants a computer with 8 GB of
          memory. Until then, Kelm keeps your mail but cannot read it.
        </p>
      );
  }
}

// Quests run only in a command-line agent: where none is here, the line says so beside the route
// that answers, unticked, with what to install.
function QuestLine({ agent }: { agent: QuestAgent }) {
  const ready = agent.state === "ready";
  const text = ready
    ? `Quests run in the ${agent.agent}, found on this computer.`
    : agent.state === "api"
      ? `Quests run in the ${agent.agent}, and ${agent.provider} is set to its API key, so no quest can start. Switch it to the ${agent.agent} in Integrations › AI.`
      : `Quests run in the ${agent.agent}, which is not installed on this computer, so no quest can start. Install it, or choose ${agent.other} for quests in Integrations › AI:`;
  return (
    <div className={`setup-quests${ready ? " setup-quests-ready" : ""}`} role="group" aria-label="Quests">
      {ready ? (
        <span className="setup-quests-mark" role="img" aria-label="Done">
          ✓
        </span>
      ) : (
        <span className="setup-quests-mark" role="img" aria-label="Not ready">
          !
        </span>
      )}
      <p>
        {text}
        {agent.state === "missing" ? (
          <>
            {" "}
            <code>{agent.install}</code>
          </>
        ) : null}
      </p>
    </div>
  );
}

function RouteList({ rows, chat, quiet, pick }: { rows: RouteStatus[]; chat: Route; quiet: boolean; pick: (r: Route) => void }) {
  if (rows.length === 0) return <p className="quiet">Checking what this machine can reach…</p>;
  return (
    <ul className={`setup-routes${quiet ? " quiet-list" : ""}`}>
      {rows.map((row) => {
        const chosen = row.route === chat;
        const state = row.ready ? (chosen ? "runs your work" : "ready") : <CodeMarks text={row.why ?? ""} />;
        return (
          <li key={row.route}>
            <button type="button" aria-pressed={chosen} disabled={!row.ready} onClick={() => pick(row.route)}>
              <span className={`dot${chosen && row.ready ? " lit" : ""}`} aria-hidden="true" />
              <span className="setup-route-label">{routeLabel(row.route)}</span>
              <span className="setup-route-state">{state}</span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function SetupView(p: SetupInputs) {
  // The folder button is disabled while a choice runs, which takes the focus from it; a founder on
  // the keyboard gets it back when the choice ends without a folder.
  const chooser = useRef<HTMLButtonElement>(null);
  const wasAttaching = useRef(false);
  useEffect(() => {
    if (wasAttaching.current && !p.attaching && document.activeElement === document.body) chooser.current?.focus();
    wasAttaching.current = p.attaching;
  }, [p.attaching]);
  const states = stepStates(p.facts);
  const open = stillToDo(p.facts);
  const lead = leadStep(p.facts);
  const kind = (id: StepId) => (lead === id ? "primary" : "secondary");
  // Local-only mode never reaches Kelm's servers: their route is not one to offer.
  const rows = (p.facts.routes ?? []).filter((r) => !(p.localOnly && r.route === "kelm"));
  const firstReady = rows.find((r) => r.ready) ?? null;
  const reader = p.facts.reader;
  const button = readerButton(reader);
  const { lead: headLead } = headline(open);
  // The program tries to fetch its reading model by itself at start; what that attempt said is the
  // founder's news only once they asked for the set-up here. Before, the status line says what is
  // missing and what the button does.
  const [askedReader, setAskedReader] = useState(false);

  return (
    <section className="setup-view" aria-labelledby="setup-head">
      <header>
        <h1 id="setup-head">
          {headLead}
          <em>yours</em>.
        </h1>
        <p>
          Each of these switches on a different half of the product, and each can wait. Kelm will tell you what it cannot
          see rather than guess.
        </p>
      </header>
      <ol className="setup-steps">
        {p.localOnly ? (
          <Step n={1} title="This Kelm runs here" state="done">
            <p>
              No Kelm account, by configuration. The index, the agents, the attached folder and the model are all on this
              machine, and nothing about your mail leaves it.
            </p>
          </Step>
        ) : (
          <Step n={1} title="Signed in" state="done">
            <p>{p.email ? `Kelm knows you as ${p.email}.` : "Your mail, calendar and tasks are reachable."}</p>
          </Step>
        )}
        <Step n={2} title="A folder to work in" state={states.folder}>
          {states.folder === "done" && p.folder ? (
            <p>
              <span className="setup-path">{p.folder.path}</span>{" "}
              {`${p.folder.readable}${p.folder.readableCapped ? "+" : ""} ${p.folder.readable === 1 ? "file" : "files"} Kelm can read`}
            </p>
          ) : states.folder === "unknown" ? (
            <p className="quiet">Checking which folder is attached…</p>
          ) : (
            <>
              <p>
                Where agents read and write. Drafts land in its <code>docs/</code>, and nothing outside it is ever touched
                — the folder is the boundary, enforced before a model gets a say.
              </p>
              {p.serve && p.attachPath ? (
                <FolderPathForm attaching={p.attaching} attach={p.attachPath} primary={lead === "folder"} />
              ) : (
                <button ref={chooser} type="button" className={kind("folder")} disabled={p.attaching} onClick={p.attach}>
                  {p.attaching ? "Opening…" : "Choose a folder…"}
                </button>
              )}
              {p.folderError ? (
                <p className="error" role="status">
                  {p.folderError}
                </p>
              ) : null}
            </>
          )}
        </Step>
        <Step n={3} title="Somewhere to think" state={states.destination}>
          {states.destination === "done" && firstReady ? (
            <p>
              {`${routeLabel(firstReady.route)} can answer, and ${
                p.chatRoute === firstReady.route ? "is what runs" : `the picker is set to ${routeLabel(p.chatRoute)}`
              }.`}
            </p>
          ) : states.destination === "open" ? (
            <p>Kelm needs one model it can reach. Any of these will do.</p>
          ) : (
            <p className="quiet">Asking which of the three can answer…</p>
          )}
          <RouteList rows={rows} chat={p.chatRoute} quiet={states.destination === "done"} pick={p.pickRoute} />
          {p.routeRefusal ? (
            <p className="error" role="status">
              {p.routeRefusal}
            </p>
          ) : null}
          {p.quests ? <QuestLine agent={p.quests} /> : null}
        </Step>
        <Step n={4} title="A mailbox on this machine" state={states.mail}>
          {states.mail === "done" ? (
            <p>{`${p.facts.mailboxes} connected. Bodies are indexed here and stay here.`}</p>
          ) : states.mail === "unknown" ? (
            <p className="quiet">Checking which mailboxes are connected…</p>
          ) : (
            <>
              <p>
                Outlook or Gmail, read into a local index on this machine. Without one, local agents cannot see your mail —
                they will say so rather than guess.
              </p>
              <button type="button" className={kind("mail")} onClick={p.connectMail}>
                Connect a mailbox…
              </button>
            </>
          )}
        </Step>
        <Step n={5} title="Your mail, read on this computer" state={states.reader}>
          <ReaderLine status={reader} serve={p.serve ?? false} />
          {p.readerRefusal ? (
            <p className="error" role="status">
              <CodeMarks text={p.readerRefusal} />
            </p>
          ) : reader?.error && !reader.work && askedReader ? (
            <p className="error" role="status">
              <CodeMarks text={reader.error} />
            </p>
          ) : null}
          {button && button.action === "get" && p.serve ? (
            // The program's own browser may be on a computer without a screen: this one opens it.
            <a className={`button ${kind("reader")}`} href={kOllamaDownloadPage} target="_blank" rel="noopener noreferrer">
              {button.label}
            </a>
          ) : button ? (
            <button
              type="button"
              className={kind("reader")}
              onClick={() => {
                setAskedReader(true);
                (button.action === "setup" ? p.setUpReader : p.getReader)();
              }}
            >
              {button.label}
            </button>
          ) : null}
        </Step>
      </ol>
      {open > 0 ? (
        <footer className="setup-foot">
          <button type="button" className="link" onClick={p.dismiss}>
            Not now — take this out of my rail
          </button>
          <p className="quiet">
            It stops asking. Everything above stays reachable from the account menu, and Ctrl+K finds this page again.
          </p>
        </footer>
      ) : null}
    </section>
  );
}
