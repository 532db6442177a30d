// The Settings sheet's commands, one thin wrapper each.

import { invoke } from "../bridge/bridge";
import type { Device, FilingKindRow, NotificationRecord, NotifyPrefs, PassStatus, SyncStatus } from "./texts";

export type BackgroundReading = { pace: string; state: string; says: string; minutesToday: number };

export const readPassStatus = () => invoke("pass_status") as Promise<PassStatus[]>;
export const runPassNow = (key: string) => invoke("pass_now", { key } as never) as Promise<string>;
export const readBackgroundReading = () => invoke("background_reading") as Promise<BackgroundReading>;
export const setBackgroundPace = (pace: string) =>
  invoke("set_background_pace", { pace } as never) as Promise<BackgroundReading>;
export const readFilingKinds = (account: string) =>
  invoke("filing_kinds", { account } as never) as Promise<{ kinds?: FilingKindRow[]; unplaced?: number }>;
export const setFilingChoice = (kind: string, choice: string) => invoke("set_filing_choice", { kind, choice } as never);
export const readDevices = () => invoke("devices_list") as Promise<{ devices: Device[]; hasDesktop: boolean }>;
export const removeDevice = (id: string) => invoke("devices_remove", { id } as never);
export const readSyncStatus = () => invoke("sync_status") as Promise<SyncStatus>;
export const readOwnerAddressesRaw = () => invoke("owner_addresses") as Promise<unknown>;
export const addOwnerAlias = (address: string) => invoke("owner_alias_add", { address } as never) as Promise<unknown>;
export const removeOwnerAlias = (address: string) => invoke("owner_alias_remove", { address } as never) as Promise<unknown>;
export const readNotifyPrefs = () => invoke("notify_prefs") as Promise<NotifyPrefs>;
export const setNotifyPrefs = (prefs: NotifyPrefs) => invoke("notify_set_prefs", prefs as never) as Promise<NotifyPrefs>;
export const readNotifyHistory = () => invoke("notify_history") as Promise<NotificationRecord[]>;
export const sendNotifyTest = () => invoke("notify_test") as Promise<unknown>;
