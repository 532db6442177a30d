// Memory: what Kelm has learned about the founder and the phases of their work.

import type { ViewDefinition } from "../view";
import { MemoryView } from "./MemoryView";

export const memoryView: ViewDefinition = {
  id: "memory",
  label: "Memory",
  rail: { order: 130 },
  render: (shell) => <MemoryView openDataSettings={() => shell.openSettings("data")} />,
};
