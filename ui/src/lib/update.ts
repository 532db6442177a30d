// The update state's line, action and toast key, from the standing and the install's progress,
// and the state the page shell keeps of it for the views and sheets that show it.

import type { UpdateStanding } from "../commands/generated";
import type { UpdateProgress } from "../commands/shell";

export type UpdateFacts = {
  standing: UpdateStanding | null;
  progress: UpdateProgress | null;
  installError: string | null;
  installed: boolean;
};

export type UpdateState = UpdateFacts & {
  checking: boolean;
  lastCheckAt: number | null;
  check: () => void;
  install: () => void;
  relaunch: () => void;
};

export type UpdateLine = { text: string; action: "install" | "relaunch" | null; tone: "attention" | "bad" | "quiet" };

export function updateLine(f: UpdateFacts): UpdateLine {
  if (f.installed) return { text: "Updated. Restart to use the new version.", action: "relaunch", tone: "attention" };
  if (f.installError !== null) return { text: f.installError, action: "install", tone: "bad" };
  if (f.progress?.step === "installing") return { text: "Installing…", action: null, tone: "quiet" };
  if (f.progress?.step === "downloading" && f.progress.total) {
    const percent = Math.min(99, Math.floor((f.progress.got / f.progress.total) * 100));
    return { text: `Downloading… ${percent}%`, action: null, tone: "quiet" };
  }
  if (f.progress) return { text: "Downloading…", action: null, tone: "quiet" };
  const s = f.standing;
  if (!s) return { text: "Checking for updates…", action: null, tone: "quiet" };
  switch (s.state) {
    case "ready":
      return { text: `Kelm ${s.version} is out. You have ${s.current}.`, action: "install", tone: "attention" };
    case "current":
      return { text: `Kelm ${s.version} · up to date`, action: null, tone: "quiet" };
    case "idle":
      return { text: `Kelm ${s.version} · ${s.why ?? ""}`, action: null, tone: "quiet" };
    case "unreachable":
    default:
      return { text: s.why ?? "", action: null, tone: "bad" };
  }
}

export function toastKey(f: UpdateFacts): string | null {
  if (f.installed) return "restart";
  if (f.progress) return "progress";
  if (f.installError !== null) return "error";
  if (f.standing?.state === "ready") return `ready-${f.standing.version}`;
  return null;
}

// A focus repeats the check only when the last one started at least five minutes ago.
export const kCheckEvery = 30 * 60_000;
export const kFocusRecheckAfter = 5 * 60_000;

export function checkOnFocus(lastStart: number | null, now: number): boolean {
  return lastStart === null || now - lastStart >= kFocusRecheckAfter;
}
