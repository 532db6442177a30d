// The Settings sheet's commands, one thin wrapper each.

import { invoke } from "../bridge/bridge";
import type { NotifyPrefs } from "../commands/generated";

export const readBackgroundReading = () => invoke("background_reading");
export const setBackgroundPace = (pace: string) => invoke("set_background_pace", { pace } as never);
export const readFilingKinds = (account: string) => invoke("filing_kinds", { account } as never);
export const setFilingChoice = (kind: string, choice: string) => invoke("set_filing_choice", { kind, choice } as never);
export const readDevices = () => invoke("devices_list");
export const removeDevice = (id: string) => invoke("devices_remove", { id } as never);
export const readSyncStatus = () => invoke("sync_status");
export const readOwnerAddressesRaw = () => invoke("owner_addresses");
export const addOwnerAlias = (address: string) => invoke("owner_alias_add", { address } as never);
export const removeOwnerAlias = (address: string) => invoke("owner_alias_remove", { address } as never);
export const readNotifyPrefs = () => invoke("notify_prefs");
export const setNotifyPrefs = (prefs: NotifyPrefs) => invoke("notify_set_prefs", prefs as never);
export const readNotifyHistory = () => invoke("notify_history");
export const sendNotifyTest = () => invoke("notify_test");
