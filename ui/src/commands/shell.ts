// The commands the page shell, the sign-in gate and the sky call: one wrapper each, a fresh
// argument object with camelCase keys, the promise of invoke returned unchanged.

import { Channel, invoke } from "../bridge/bridge";
import type { WeatherNow } from "./generated";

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

// The back end names the state as text; the page knows its six values.
export type Weather = Omit<WeatherNow, "state" | "code" | "windKph"> & { state: WeatherState };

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

// Built by hand on the back end: the shape is declared here.
export const readSession = () => invoke("session") as Promise<Session>;
export const signIn = () => invoke("sign_in");
export const createAccount = () => invoke("create_account");
export const signOut = () => invoke("sign_out");
// The answers below are declared here by hand.
export const readLocalIdentity = () => invoke("index_identity") as Promise<LocalIdentity | null>;

export const listModels = () => invoke("list_models") as Promise<string[]>;
export const readAiConfig = () => invoke("ai_config") as Promise<AiConfig>;
export const readModelRoutes = () => invoke("model_routes") as Promise<RouteRow[]>;
export const chooseRouteForAll = (route: Route, model: string | null) =>
  invoke("set_ai_all", { route, model }) as Promise<AiConfig>;

export const readWeather = () => invoke("weather") as Promise<Weather>;

export const readUpdateStanding = () => invoke("update_standing") as Promise<UpdateStanding>;
export const installUpdate = (onProgress: (progress: InstallProgress) => void) =>
  invoke("update_install", { progress: new Channel<InstallProgress>(onProgress) });
export const relaunchForUpdate = () => invoke("update_relaunch");

export const noteView = (view: string) => invoke("note_view", { view });
export const readMailAccounts = () => invoke("mail_accounts") as Promise<unknown[]>;

export type WorkspaceStatus = {
  path: string;
  docs: number;
  readable: number;
  readableCapped: boolean;
  claude: boolean;
};
export const attachWorkspace = (path: string, today: string) =>
  invoke("attach_workspace", { path, today }) as Promise<WorkspaceStatus>;
