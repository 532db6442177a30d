// The commands the page shell, the sign-in gate and the sky call, and those several views share:
// one wrapper each, a fresh argument object with camelCase keys, the promise of invoke returned
// unchanged.

import { Channel, invoke } from "../bridge/bridge";
import type { Route, WeatherNow } from "./generated";

export type WeatherState = "clear" | "clouds" | "rain" | "storm" | "snow" | "wind";

// The back end names the state as text; the page knows its six values.
export type Weather = Omit<WeatherNow, "state" | "code" | "windKph"> & { state: WeatherState };

export type UpdateProgress =
  | { step: "started"; total?: number | null }
  | { step: "downloading"; got: number; total?: number | null }
  | { step: "installing" }
  | { step: "installed"; version: string };

export const readSession = () => invoke("session");
export const signIn = () => invoke("sign_in");
export const createAccount = () => invoke("create_account");
export const signOut = () => invoke("sign_out");
export const readLocalIdentity = () => invoke("index_identity");

export const listModels = () => invoke("list_models");
export const readAiConfig = () => invoke("ai_config");
export const readModelRoutes = () => invoke("model_routes");
export const chooseRouteForAll = (route: Route, model: string | null) => invoke("set_ai_all", { route, model });

export const readWeather = () => invoke("weather") as Promise<Weather>;

export const readUpdateStanding = () => invoke("update_standing");
export const installUpdate = (onProgress: (progress: UpdateProgress) => void) =>
  invoke("update_install", { progress: new Channel<UpdateProgress>(onProgress) });
export const relaunchForUpdate = () => invoke("update_relaunch");

export const noteView = (view: string) => invoke("note_view", { view });
// Opens an address in the founder's browser (web and mail addresses only; the back end checks).
export const openExternal = (url: string) => invoke("open_external", { url });
export const readMailAccounts = () => invoke("mail_accounts");
export const readPassStatus = () => invoke("pass_status");
export const runPassNow = (key: string) => invoke("pass_now", { key } as never);
// One stored message in full, a directly connected mailbox's or the account's.
export const readEmail = (id: string) => invoke("email", { id });

export const attachWorkspace = (path: string, today: string) => invoke("attach_workspace", { path, today });
