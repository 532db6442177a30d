// Artifacts: the founder's boards and docs on this computer.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const artifactsView: ViewDefinition = {
  id: "artifacts",
  label: "Artifacts",
  rail: { order: 100 },
  render: () => <NotAvailable name="Artifacts" />,
  palette: (shell) => [
    {
      id: "make:board",
      label: "New board",
      group: "Make",
      keywords: "canvas draw whiteboard figjam sketch diagram artifact",
      active: false,
      run: () => shell.show("artifacts"),
    },
    {
      id: "make:doc",
      label: "New doc",
      group: "Make",
      keywords: "document write markdown notes artifact",
      active: false,
      run: () => shell.show("artifacts"),
    },
  ],
};
