// The Agents view: who works for the founder. Lists the roster, creates, edits, approves and
// retires agents, and synchronises them with the account service.

import { useEffect, useRef, useState } from "react";
import type { PageAgent } from "../../lib/agents";
import {
  agentRouteChoices,
  agentRouteOf,
  displayOrder,
  effectiveRoute,
  initials,
  kTiers,
  modelAfterRouteChange,
  modelChoices,
  newDraft,
  tierOf,
} from "../../lib/agents";
import { errorText } from "../../lib/errors";
import { Modal } from "../../lib/Modal";
import { modelLabel } from "../../lib/models";
import type { AgentRoster } from "../../lib/roster";
import { approveAgent, syncAgents, syncNote } from "../../lib/roster";

export type AgentsInputs = {
  roster: AgentRoster;
  // The signed-in organisation's id; null when not signed in.
  org: string | null;
  localModels: string[];
  selectedModel: string | null;
  agentsRoute: string;
  // Local-only mode: Kelm's servers are out of reach, so no agent is offered a place on them.
  localOnly: boolean;
  // Moves on each time the palette asks for a new agent; 0 while nothing is asked.
  draftRequest: number;
  // Called once the view opened the form asked for.
  draftTaken?: () => void;
  chatWith: (id: string) => void;
};

type Draft = {
  agent: PageAgent;
  listed: boolean;
  tier: string;
  route: string;
  canCreateAgents: boolean;
};

function draftOf(agent: PageAgent, listed: boolean): Draft {
  return {
    agent: { ...agent },
    listed,
    tier: agent.registry?.tier ?? "corpus",
    route: agent.registry?.route ?? "default",
    canCreateAgents: agent.registry?.canCreateAgents ?? false,
  };
}

export function duplicateName(agents: readonly PageAgent[], draft: PageAgent): boolean {
  const name = draft.name.trim().toLowerCase();
  return name !== "" && agents.some((a) => a.id !== draft.id && a.name.trim().toLowerCase() === name);
}

function Pills<T extends string | null>({
  label,
  choices,
  value,
  onPick,
}: {
  label: string;
  choices: { value: T; label: string }[];
  value: T;
  onPick: (v: T) => void;
}) {
  return (
    <div className="pills" role="group" aria-label={label}>
      {choices.map((c) => (
        <button type="button" key={String(c.value)} aria-pressed={c.value === value} onClick={() => onPick(c.value)}>
          {c.label}
        </button>
      ))}
    </div>
  );
}

function EditDialog({
  draft,
  setDraft,
  p,
  onClose,
}: {
  draft: Draft;
  setDraft: (d: Draft) => void;
  p: AgentsInputs;
  onClose: () => void;
}) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const a = draft.agent;
  const dup = duplicateName(p.roster.agents, a);
  const store = p.roster.live;
  const canSave = a.name.trim() !== "" && !dup && (draft.listed || a.role.trim() !== "") && !saving;
  const route = effectiveRoute(draft.route, p.agentsRoute);
  const defaultLabel = (r: string) => (r === "local" && p.selectedModel ? `Default · ${p.selectedModel}` : "Default");
  const put = (agent: Partial<PageAgent>) => setDraft({ ...draft, agent: { ...a, ...agent } });

  const save = () => {
    if (!canSave) return;
    setSaving(true);
    setError(null);
    const agent: PageAgent = { ...a, name: a.name.trim(), role: a.role.trim() };
    p.roster
      .save(agent, store ? { tier: draft.tier, route: draft.route, canCreateAgents: draft.canCreateAgents } : undefined)
      .then(onClose, (e: unknown) => setError(`Couldn’t save: ${errorText(e)}`))
      .finally(() => setSaving(false));
  };

  return (
    <Modal
      open
      onClose={onClose}
      size="lg"
      title={draft.listed ? `Edit ${a.name.trim() || "agent"}` : "New agent"}
      description="The prompt is the agent. Everything else is labelling."
      footer={
        <>
          {error ? (
            <p className="error" role="alert">
              {error}
            </p>
          ) : null}
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={!canSave} onClick={save}>
            {saving ? "Saving…" : draft.listed ? "Save" : "Create"}
          </button>
        </>
      }
    >
      <form
        className="agent-form"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <label>
          Name
          <input data-autofocus value={a.name} placeholder="Scout" onChange={(e) => put({ name: e.target.value })} />
        </label>
        {dup ? <p className="error">You already have an agent called that.</p> : null}
        <label>
          Job
          <input value={a.role} placeholder="Finds and qualifies inbound" onChange={(e) => put({ role: e.target.value })} />
        </label>
        <label>
          Prompt
          <textarea rows={9} value={a.prompt} placeholder="You are…" onChange={(e) => put({ prompt: e.target.value })} />
        </label>
        <p className="hint">
          Sent ahead of every message. Short and specific beats long: on this machine, recall falls off with prompt length
          well before it falls off with model size.
        </p>
        {!store ? (
          <div className="field">
            <span className="field-label">Model</span>
            <Pills
              label="Model for this agent"
              choices={modelChoices("local", p.localModels).map((m) => ({ value: m, label: m ?? defaultLabel("local") }))}
              value={a.model}
              onPick={(m) => put({ model: m })}
            />
          </div>
        ) : (
          <>
            <div className="field">
              <span className="field-label">Can reach</span>
              <Pills
                label="What this agent can reach"
                choices={kTiers.map((t) => ({ value: t.value as string, label: t.label }))}
                value={tierOf(draft.tier).value}
                onPick={(tier) => setDraft({ ...draft, tier })}
              />
              <p className="hint">{tierOf(draft.tier).blurb}</p>
            </div>
            <div className="field">
              <span className="field-label">Runs on</span>
              <Pills
                label="Which model runs this agent"
                choices={agentRouteChoices(p.localOnly, draft.route).map((r) => ({ value: r.value as string, label: r.label }))}
                value={agentRouteOf(draft.route).value}
                onPick={(next) =>
                  setDraft({
                    ...draft,
                    route: next,
                    agent: { ...a, model: modelAfterRouteChange(a.model, next, p.agentsRoute) },
                  })
                }
              />
              <p className="hint">{agentRouteOf(draft.route).blurb}</p>
            </div>
            <div className="field">
              <span className="field-label">Model</span>
              {route === "kelm" ? (
                <p className="hint">Kelm chooses its own model on the server.</p>
              ) : (
                <Pills
                  label="Model for this agent"
                  choices={modelChoices(route, p.localModels).map((m) => ({
                    value: m,
                    label: m === null ? defaultLabel(route) : modelLabel(route, m),
                  }))}
                  value={a.model}
                  onPick={(m) => put({ model: m })}
                />
              )}
            </div>
            <label className="check">
              <input
                type="checkbox"
                checked={draft.canCreateAgents}
                onChange={(e) => setDraft({ ...draft, canCreateAgents: e.target.checked })}
              />
              Can create agents
            </label>
            <p className="hint">
              Lets this agent create others to carry parts of its work, up to two levels deep. Only you can grant this, and
              it is a separate decision from creating the agent.
            </p>
          </>
        )}
      </form>
    </Modal>
  );
}

function facts(agent: PageAgent, selectedModel: string | null): string[] {
  const out: string[] = [];
  const r = agent.registry;
  if (r) {
    out.push(tierOf(r.tier).label);
    let route = agentRouteOf(r.route).label;
    if (agent.model) route += ` · ${agent.model.startsWith("claude-") ? modelLabel("claude", agent.model) : agent.model}`;
    out.push(route);
    if (r.canCreateAgents) out.push("can hire");
    if (r.createdBy === "kelm") out.push("made by Kelm");
  } else {
    out.push(agent.model ?? selectedModel ?? "no model");
  }
  return out;
}

export function AgentsView(p: AgentsInputs) {
  const { roster } = p;
  const [draft, setDraft] = useState<Draft | null>(null);
  const [retiring, setRetiring] = useState<PageAgent | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [approving, setApproving] = useState<string | null>(null);
  const [approveError, setApproveError] = useState<string | null>(null);
  // A request made before the view came on screen counts too: the palette asks from any view.
  const seenRequest = useRef(0);

  useEffect(() => {
    if (p.draftRequest === 0 || p.draftRequest === seenRequest.current) return;
    seenRequest.current = p.draftRequest;
    setDraft(draftOf(newDraft(), false));
    p.draftTaken?.();
  }, [p.draftRequest]);

  const sync = () => {
    if (syncing || p.org === null) return;
    setNote(null);
    setSyncing(true);
    syncAgents(p.org)
      .then((answer) => setNote(syncNote(answer)))
      .catch((e: unknown) => setNote(errorText(e)))
      .finally(() => {
        setSyncing(false);
        roster.reload();
      });
  };

  const approve = (id: string) => {
    if (approving !== null) return;
    setApproving(id);
    setApproveError(null);
    approveAgent(id)
      .then(() => roster.reload())
      .catch((e: unknown) => setApproveError(errorText(e)))
      .finally(() => setApproving(null));
  };

  const store = roster.live;
  return (
    <section className="agents-view" aria-labelledby="agents-head">
      <header className="view-head">
        <div>
          <h1 id="agents-head">Who works for you.</h1>
          <p>An agent is a name and a prompt. Give it a job, then talk to it.</p>
        </div>
        <div className="view-actions">
          {p.org !== null ? (
            <button type="button" disabled={syncing} onClick={sync}>
              {syncing ? "Syncing…" : "Sync with Kelm"}
            </button>
          ) : null}
          <button type="button" className="primary" onClick={() => setDraft(draftOf(newDraft(), false))}>
            New agent
          </button>
        </div>
      </header>
      {note ? (
        <p className="note" role="status">
          {note}
        </p>
      ) : null}
      {roster.error ? <p className="error">{roster.error}</p> : null}
      {approveError ? <p className="error">{approveError}</p> : null}
      <ul className="agent-cards">
        {displayOrder(roster.agents).map((agent) => (
          <li className="agent-card" key={agent.id}>
            <button type="button" className="agent-open" aria-label={`Chat with ${agent.name}`} onClick={() => p.chatWith(agent.id)}>
              <span className="initials" aria-hidden="true">
                {initials(agent.name)}
              </span>
              <span className="agent-text">
                <span className="agent-name">
                  {agent.name}
                  {agent.builtin ? <span className="tag">default</span> : null}
                </span>
                <span className="agent-job">{agent.role.trim() || "No job written"}</span>
                <span className="agent-prompt">{agent.prompt.trim() || "No prompt. Runs as the bare model."}</span>
              </span>
            </button>
            <p className="agent-facts">{facts(agent, p.selectedModel).join(" · ")}</p>
            <div className="agent-actions">
              {store && agent.registry && agent.registry.approvedAt === null ? (
                <button type="button" disabled={approving !== null} onClick={() => approve(agent.id)}>
                  {approving === agent.id ? "Approving…" : "Approve"}
                </button>
              ) : null}
              <button type="button" onClick={() => setDraft(draftOf(agent, true))}>
                Edit
              </button>
              {!agent.builtin ? (
                <button type="button" onClick={() => setRetiring(agent)}>
                  Delete
                </button>
              ) : null}
            </div>
          </li>
        ))}
      </ul>
      {draft ? <EditDialog key={draft.agent.id} draft={draft} setDraft={setDraft} p={p} onClose={() => setDraft(null)} /> : null}
      <Modal
        open={retiring !== null}
        onClose={() => setRetiring(null)}
        size="sm"
        title={retiring ? `${retiring.registry ? "Retire" : "Delete"} ${retiring.name}?` : undefined}
        description={
          retiring?.registry
            ? "It stops appearing and stops running. The row is kept rather than erased, because runs and timeline events name it and a missing actor reads worse than a retired one."
            : "The prompt goes with it. Any task assigned to this agent stays on the list and says the agent is gone."
        }
        footer={
          <>
            <button type="button" onClick={() => setRetiring(null)}>
              Keep
            </button>
            <button
              type="button"
              className="primary"
              onClick={() => {
                const id = retiring!.id;
                setRetiring(null);
                void roster.archive(id);
              }}
            >
              Delete
            </button>
          </>
        }
      />
    </section>
  );
}
