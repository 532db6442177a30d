// The commands the page shell, the sign-in gate and the sky call: one wrapper each, a fresh
// argument object with camelCase keys, the promise of invoke returned unchanged.

import { Channel, invoke } from "../bridge/bridge";

export type Session = {
  signedIn: boolean;
  account: {
    org: { id: string } | null;
    user: { name: string | null; email: string | null; emails?: string[] | null } | null;
    scopes: string[] | null;
  } | null;
  offline: boolean;
  wantedScopes: string[];
  localOnly: boolean;
};

export type LocalIdentity = {
  account: string | null;
  mailAccount: string | null;
  ownerEmails: string[];
  mailbox: { name: string | null; address: string } | null;
};

export type Route = "kelm" | "local" | "claude" | "openai";

export type AiAction = {
  id: string;
  label: string;
  blurb: string;
  allowed: Route[];
  locked: string | null;
  route: Route;
  model: string | null;
  needsChoice: boolean;
};

export type AiConfig = { actions: AiAction[]; claude: unknown; openai: unknown };

export type RouteRow = { route: Route; ready: boolean; why: string | null };

export type WeatherState = "clear" | "clouds" | "rain" | "storm" | "snow" | "wind";

export type Weather = { state: WeatherState; place: string | null };

export type UpdateStanding = {
  state: "idle" | "ready" | "current" | "unreachable";
  version: string;
  current: string;
  notes: string | null;
  why: string | null;
};

export type InstallProgress =
  | { step: "started"; total?: number | null }
  | { step: "downloading"; got: number; total?: number | null }
  | { step: "installing" }
  | { step: "installed"; version: string };

export const readSession = () => invoke<Session>("session");
export const signIn = () => invoke<unknown>("sign_in");
export const createAccount = () => invoke<string>("create_account");
export const signOut = () => invoke<unknown>("sign_out");
export const readLocalIdentity = () => invoke<LocalIdentity | null>("index_identity");

export const listModels = () => invoke<string[]>("list_models");
export const readAiConfig = () => invoke<AiConfig>("ai_config");
export const readModelRoutes = () => invoke<RouteRow[]>("model_routes");
export const chooseRouteForAll = (route: Route, model: string | null) => invoke<AiConfig>("set_ai_all", { route, model });

export const readWeather = () => invoke<Weather>("weather");

export const readUpdateStanding = () => invoke<UpdateStanding>("update_standing");
export const installUpdate = (onProgress: (progress: InstallProgress) => void) =>
  invoke<unknown>("update_install", { progress: new Channel<InstallProgress>(onProgress) });
export const relaunchForUpdate = () => invoke<unknown>("update_relaunch");

export const noteView = (view: string) => invoke<unknown>("note_view", { view });
export const readMailAccounts = () => invoke<unknown[]>("mail_accounts");
