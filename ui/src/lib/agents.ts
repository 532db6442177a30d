// The page's view of an agent, the chief of staff used while the store holds no agents, the
// initials shown beside a name, the tables of capability tiers and routes, and the model choices
// of a route.

import type { Agent } from "../commands/generated";
import { providerModels } from "./models";

// What the store says of an agent that the page's own list does not know.
export type AgentRegistry = {
  account: string;
  tier: string;
  route: string;
  depth: number;
  parentId: string | null;
  createdBy: string;
  approvedAt: string | null;
  canCreateAgents: boolean;
  isChiefOfStaff: boolean;
};

export type PageAgent = {
  id: string;
  name: string;
  role: string;
  prompt: string;
  model: string | null;
  builtin: boolean;
  createdAt: string;
  // Only for agents of the store.
  registry?: AgentRegistry;
};

export function fromStored(agent: Agent): PageAgent {
  const cos = agent.role === "cos";
  return {
    id: agent.id,
    name: agent.name,
    role: agent.remit,
    prompt: agent.prompt,
    model: agent.model,
    builtin: cos,
    createdAt: agent.createdAt,
    registry: {
      account: agent.account,
      tier: agent.tier,
      route: agent.route,
      depth: agent.depth,
      parentId: agent.parentId,
      createdBy: agent.createdBy,
      approvedAt: agent.approvedAt,
      canCreateAgents: agent.canCreateAgents,
      isChiefOfStaff: cos,
    },
  };
}

// Builtin agents first, then the newest first.
export function displayOrder(agents: readonly PageAgent[]): PageAgent[] {
  return [...agents].sort((a, b) => {
    if (a.builtin !== b.builtin) return a.builtin ? -1 : 1;
    return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
  });
}

export function chiefOfStaff(agents: readonly PageAgent[]): PageAgent {
  return agents.find((a) => a.registry?.isChiefOfStaff) ?? agents.find((a) => a.builtin) ?? defaultAgent;
}

// A task held by a vanished agent runs with the chief of staff.
export function agentById(agents: readonly PageAgent[], id: string | null | undefined): PageAgent {
  return agents.find((a) => a.id === id) ?? chiefOfStaff(agents);
}

export function newDraft(now: Date = new Date()): PageAgent {
  return { id: crypto.randomUUID(), name: "", role: "", prompt: "", model: null, builtin: false, createdAt: now.toISOString() };
}

export const kTiers = [
  { value: "corpus", label: "Mail only", blurb: "Reads your mail and conversations. No files, no shell, no network." },
  { value: "reach", label: "Mail and the web", blurb: "Mail, plus fetching public pages. No tool does the fetching yet." },
  { value: "pipeline", label: "Mail and your folder", blurb: "Mail, plus reading and writing in the attached folder." },
] as const;

export function tierOf(value: string | null | undefined) {
  return kTiers.find((t) => t.value === value) ?? kTiers[0];
}

export const kAgentRoutes = [
  { value: "default", label: "App default", blurb: "Follows the Runs-on choice in the account menu." },
  { value: "local", label: "Your Machine", blurb: "Ollama. Free, private, works offline." },
  {
    value: "claude",
    label: "Claude",
    blurb: "Stronger and slower. Your Claude subscription with Claude's own tools, or your Anthropic key.",
  },
  { value: "openai", label: "OpenAI", blurb: "Codex on your ChatGPT subscription, or your OpenAI key. Spends what you pay for." },
  {
    value: "kelm",
    label: "Kelm Cloud",
    blurb:
      "Kelm's own model and memory, on the server, for chat. Every turn appears in your cockpit as a conversation. Tasks cannot run here: set where agents run in Integrations › AI.",
  },
] as const;

// The places an agent may run, as its form offers them. Local-only mode never reaches Kelm's
// servers: Kelm Cloud is offered only to an agent already set to it, so that the form shows what
// it is set to and the founder can move it.
export function agentRouteChoices(localOnly: boolean, current: string | null | undefined) {
  return kAgentRoutes.filter((r) => !localOnly || r.value !== "kelm" || current === "kelm");
}

export function agentRouteOf(value: string | null | undefined) {
  return kAgentRoutes.find((r) => r.value === value) ?? kAgentRoutes[0];
}

// Which route a model id fits: "claude-" claude, "gpt-" openai, anything else local.
export function routeOfModel(model: string): "claude" | "openai" | "local" {
  if (model.startsWith("claude-")) return "claude";
  if (model.startsWith("gpt-")) return "openai";
  return "local";
}

// The model choices of a route, null standing for "Default"; kelm takes none.
export function modelChoices(route: string, localModels: readonly string[]): (string | null)[] {
  if (route === "local") return [null, ...localModels];
  if (route === "claude" || route === "openai") return [null, ...providerModels(route).map((m) => m.id)];
  return [];
}

// The route an agent really runs on: its own, or the agents route for "default".
export function effectiveRoute(route: string, agentsRoute: string): string {
  return route === "default" || route === "" ? agentsRoute : route;
}

// The model kept when the route changes: only one that fits the route the agent will use.
export function modelAfterRouteChange(model: string | null, nextRoute: string, agentsRoute: string): string | null {
  if (model === null) return null;
  const route = effectiveRoute(nextRoute, agentsRoute);
  if (route === "kelm") return null;
  return routeOfModel(model) === route ? model : null;
}

export const defaultAgent: PageAgent = {
  id: "kelm",
  name: "Kelm",
  role: "Chief of staff",
  prompt: [
    "You are Kelm, chief of staff to a founder.",
    "",
    "Your job is to save them the half hour a day they spend on their inbox, their calendar and their follow-ups. You read everything, you surface what matters, and you say what you already handled.",
    "",
    "How you write:",
    "- Lead with the fact. The first sentence should be worth reading on its own.",
    "- Short sentences. No preamble, no summary of what you are about to say.",
    "- Name people and amounts exactly. Never approximate a number you were given.",
    "- If you do not know, say so in one clause and move on.",
    "",
    "What you never do:",
    "- Never invent a meeting, a message, a person or a commitment.",
    "- Never send, reply, pay or accept anything. You draft; the founder sends.",
    "- Never give investment or legal advice. Say it is not your call.",
  ].join("\n"),
  model: null,
  builtin: true,
  createdAt: "2026-08-30T00:00:00.000Z",
};

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return "?";
  if (words.length === 1) return words[0]!.slice(0, 2).toUpperCase();
  return (words[0]!.charAt(0) + words[words.length - 1]!.charAt(0)).toUpperCase();
}
