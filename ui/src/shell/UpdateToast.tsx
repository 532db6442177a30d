// The update toast in the lower right corner, shown until the founder dismisses its key.

import type { UpdateState } from "../lib/update";
import { toastKey, updateLine } from "../lib/update";

type Props = { update: UpdateState; dismissed: string | null; dismiss: (key: string) => void };

export function UpdateToast({ update, dismissed, dismiss }: Props) {
  const key = toastKey(update);
  if (key === null || key === dismissed) return null;
  const line = updateLine(update);
  return (
    <div className={`toast toast-${line.tone}`} role="status" aria-live="polite">
      <span>{line.text}</span>
      {line.action === "install" ? (
        <button type="button" onClick={update.install}>
          {update.standing?.state === "ready" ? "Install" : "Try again"}
        </button>
      ) : null}
      {line.action === "relaunch" ? (
        <button type="button" onClick={update.relaunch}>
          Restart
        </button>
      ) : null}
      {update.progress && !update.installed ? null : (
        <button type="button" aria-label="Dismiss" onClick={() => dismiss(key)}>
          Later
        </button>
      )}
    </div>
  );
}
