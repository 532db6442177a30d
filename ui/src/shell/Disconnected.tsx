// The screen of a page that does not reach Kelm: it says why and how to get a connected page, and
// offers nothing that would need the program.

import { useSyncExternalStore } from "react";
import type { Connection } from "../bridge/bridge";
import { currentConnection, watchConnection } from "../bridge/bridge";

export function useConnection(): Connection {
  return useSyncExternalStore(watchConnection, currentConnection);
}

type Reason = Extract<Connection, { state: "disconnected" }>["reason"];

const kWhy: Record<Reason, { cause: string; remedy: string }> = {
  "no-token": {
    cause: "This address has no key to Kelm in it.",
    remedy: "Open the whole address Kelm printed when it started: it ends in #token= and a long key.",
  },
  refused: {
    cause: "Kelm did not accept this page’s key. The address is from an earlier start of Kelm, or from another one.",
    remedy: "Open the address the running Kelm printed when it started. Each start prints a new one.",
  },
  stopped: {
    cause: "Kelm stopped while this page was open.",
    remedy: "Start Kelm again and open the address it prints; this page cannot reach the new one.",
  },
};

export function Disconnected({ reason }: { reason: Reason }) {
  const why = kWhy[reason];
  return (
    <main className="disconnected" data-drag-region="" aria-labelledby="disconnected-title">
      <div className="wordmark" data-drag-region="">
        <span className="wordmark-text" role="img" aria-label="Kelm">
          Kelm
        </span>
      </div>
      <h1 id="disconnected-title">This page is not connected to Kelm.</h1>
      <p className="disconnected-cause">{why.cause}</p>
      <p className="quiet">{why.remedy}</p>
    </main>
  );
}
