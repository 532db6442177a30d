// The page's one roster of agents: the store's agents of the account, or, while the store has
// none (or cannot be read), the page's own small list in local storage.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../bridge/bridge";
import type { Agent, AgentSyncResult } from "../commands/generated";
import type { PageAgent } from "./agents";
import { defaultAgent, fromStored } from "./agents";
import { errorText } from "./errors";
import { storedNames, useStoredState } from "./storedState";

export const listAgents = (account: string) => invoke("agents_list", { account });
export const createAgent = (
  account: string,
  draft: { name: string; remit: string; prompt: string; tier: string; route: string; model: string | null },
  canCreateAgents: boolean,
) => invoke("agents_create", { account, draft, canCreateAgents } as never);
export const updateAgent = (agent: Agent) => invoke("agents_update", { agent } as never);
export const archiveAgent = (id: string) => invoke("agents_archive", { id });
export const approveAgent = (id: string) => invoke("approve_agent", { id });

export const syncAgents = (account: string) => invoke("agents_sync", { account });

// What a sync did, in one line.
export function syncNote(answer: Partial<AgentSyncResult>): string {
  const parts: string[] = [];
  const add = (n: number | undefined, text: string) => {
    if (n !== undefined && n > 0) parts.push(`${n} ${text}`);
  };
  add(answer.pushed, "sent to Kelm");
  add(answer.updated, "edit(s) pushed");
  add(answer.pulled, "brought down");
  add(answer.alreadyThere, "already there");
  add(answer.notOurs, "belong to Kelm's own loop");
  for (const t of answer.trouble ?? []) if (t !== "") parts.push(t);
  return parts.length === 0 ? "Nothing to sync." : parts.join(" · ");
}

// Extra settings a store agent carries beside what every agent has.
export type AgentSettings = { tier: string; route: string; canCreateAgents: boolean };

export type AgentRoster = {
  agents: PageAgent[];
  rows: Agent[] | null;
  live: boolean;
  error: string | null;
  reload: () => void;
  save: (agent: PageAgent, settings?: AgentSettings) => Promise<void>;
  archive: (id: string) => Promise<void>;
};

const kOwnDefault: PageAgent[] = [defaultAgent];

export function useAgentRoster(account: string | null): AgentRoster {
  const [own, setOwn] = useStoredState<PageAgent[]>(storedNames.agents, kOwnDefault);
  const [rows, setRows] = useState<Agent[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);

  const reload = useCallback(() => {
    const mine = ++generation.current;
    if (account === null) {
      setRows(null);
      return;
    }
    listAgents(account).then(
      (list) => {
        if (mine === generation.current) setRows(Array.isArray(list) ? list : null);
      },
      (e: unknown) => {
        if (mine !== generation.current) return;
        setError(errorText(e));
        setRows(null);
      },
    );
  }, [account]);

  useEffect(() => {
    reload();
    return () => {
      generation.current += 1;
    };
  }, [reload]);

  const live = rows !== null && rows.length > 0 && account !== null;
  const ownList = Array.isArray(own) ? own : kOwnDefault;

  // What the founder made on the page's own list before the store had a roster goes into the store
  // once it has one, so that it stays theirs and stays listed. Each agent leaves the own list only
  // once the store holds it; a failure keeps it there for a later load, and a round that stored
  // nothing does not load again by itself.
  const moving = useRef(false);
  useEffect(() => {
    if (!live || account === null || moving.current) return;
    const made = ownList.filter((a) => !a.builtin && a.id !== defaultAgent.id);
    if (made.length === 0) return;
    moving.current = true;
    (async () => {
      let stored = 0;
      try {
        for (const agent of made) {
          await createAgent(
            account,
            { name: agent.name, remit: agent.role, prompt: agent.prompt, tier: "corpus", route: "default", model: agent.model },
            false,
          );
          setOwn((list) => (Array.isArray(list) ? list : kOwnDefault).filter((a) => a.id !== agent.id));
          stored += 1;
        }
        setError(null);
      } catch (e) {
        setError(errorText(e));
      } finally {
        moving.current = false;
        if (stored > 0) reload();
      }
    })();
  }, [live, account, ownList, rows, setOwn, reload]);
  const agents = useMemo(() => (live ? rows!.map(fromStored) : ownList), [live, rows, ownList]);

  const save = useCallback(
    async (agent: PageAgent, settings?: AgentSettings) => {
      if (!live || account === null) {
        setOwn((list) => {
          const base = Array.isArray(list) ? list : kOwnDefault;
          const plain: PageAgent = { ...agent };
          delete plain.registry;
          return base.some((a) => a.id === agent.id) ? base.map((a) => (a.id === agent.id ? plain : a)) : [...base, plain];
        });
        return;
      }
      const stored = rows!.find((r) => r.id === agent.id);
      try {
        if (stored) {
          await updateAgent({
            ...stored,
            name: agent.name,
            remit: agent.role,
            prompt: agent.prompt,
            model: agent.model,
            tier: (settings?.tier ?? agent.registry?.tier ?? stored.tier) as Agent["tier"],
            route: settings?.route ?? agent.registry?.route ?? stored.route,
            canCreateAgents: settings?.canCreateAgents ?? agent.registry?.canCreateAgents ?? stored.canCreateAgents,
          });
        } else {
          await createAgent(
            account,
            {
              name: agent.name,
              remit: agent.role,
              prompt: agent.prompt,
              tier: settings?.tier ?? "corpus",
              route: settings?.route ?? "default",
              model: agent.model,
            },
            settings?.canCreateAgents ?? false,
          );
        }
        setError(null);
      } catch (e) {
        setError(errorText(e));
        throw e;
      } finally {
        reload();
      }
    },
    [live, account, rows, setOwn, reload],
  );

  const archive = useCallback(
    async (id: string) => {
      if (!live) {
        setOwn((list) => (Array.isArray(list) ? list : kOwnDefault).filter((a) => a.id !== id));
        return;
      }
      try {
        await archiveAgent(id);
        setError(null);
      } catch (e) {
        setError(errorText(e));
      } finally {
        reload();
      }
    },
    [live, setOwn, reload],
  );

  return { agents, rows, live, error, reload, save, archive };
}
