// Where a turn goes and on which model: the founder's choice for this conversation, else the
// agent's own, else the app's. Also the names the chat view gives a destination.

import type { Route } from "../../commands/generated";
import type { PageAgent } from "../../lib/agents";
import { routeOfModel } from "../../lib/agents";
import { modelLabel } from "../../lib/models";

export type DestinationInputs = {
  routeOverride: Route | null;
  modelOverride: string | null;
  agent: PageAgent;
  // The conversation goes to the account's assistant (signed in, chief of staff, route kelm).
  toCloud: boolean;
  // The chat action's route, and its model when that route is not local.
  chatRoute: Route;
  chatModel: string | null;
  selectedLocal: string | null;
  // Without an account to reach, the account's assistant is never a destination.
  localOnly: boolean;
};

export type ModelOrigin = "override" | "agent" | "default";

export type Destination = { route: Route; model: string | null; origin: ModelOrigin };

const kRoutes: readonly Route[] = ["kelm", "local", "claude", "openai"];

function asRoute(value: string | null | undefined): Route | null {
  return kRoutes.includes(value as Route) ? (value as Route) : null;
}

// The agent's own route; none when it has none or follows the app ("default").
export function agentRoute(agent: PageAgent): Route | null {
  return asRoute(agent.registry?.route);
}

export function isChiefOfStaff(agent: PageAgent): boolean {
  return agent.builtin || agent.registry?.isChiefOfStaff === true;
}

function fits(route: Route, model: string | null | undefined): model is string {
  if (model === null || model === undefined || model === "" || route === "kelm") return false;
  return routeOfModel(model) === route;
}

export function destination(p: DestinationInputs): Destination {
  let route: Route = p.routeOverride ?? (p.toCloud ? "kelm" : (agentRoute(p.agent) ?? p.chatRoute));
  if (route === "kelm" && p.localOnly) route = "local";
  if (route === "kelm") return { route, model: null, origin: p.routeOverride ? "override" : "default" };
  if (fits(route, p.modelOverride)) return { route, model: p.modelOverride, origin: "override" };
  if (fits(route, p.agent.model)) return { route, model: p.agent.model, origin: "agent" };
  const fallback = route === "local" ? p.selectedLocal : p.chatModel;
  return { route, model: fits(route, fallback) ? fallback : null, origin: "default" };
}

// The destination as the header and the composer name it.
export function destinationName(d: Destination): string {
  switch (d.route) {
    case "kelm":
      return "Kelm";
    case "claude":
      return d.model ? modelLabel("claude", d.model) : "Claude";
    case "openai":
      return d.model ? modelLabel("openai", d.model) : "OpenAI";
    case "local":
      return d.model ?? "local";
  }
}

// The routes as the composer's destination menu names them.
export const kRouteNames: Record<Route, string> = {
  kelm: "Kelm AI",
  claude: "Claude",
  openai: "OpenAI",
  local: "Local Machine",
};
