// Artifacts: the founder's boards, docs and folders on this computer. The rail counts every one of
// them; the palette makes a new board or doc at the top level and opens it here.

import type { ShellContext, ViewDefinition } from "../view";
import type { ArtifactKind } from "./artifacts";
import { ArtifactsView } from "./ArtifactsView";
import { createKind, useArtifacts } from "./store";

function makeAndShow(shell: ShellContext, kind: ArtifactKind) {
  createKind(kind, null);
  shell.show("artifacts");
}

export const artifactsView: ViewDefinition = {
  id: "artifacts",
  label: "Artifacts",
  rail: { order: 100, useCount: () => useArtifacts().list.length },
  render: (shell) => (
    <ArtifactsView
      agents={shell.agents}
      selectedModel={shell.models.selected}
      canAsk={shell.tasks.canStart}
      folderPath={shell.folder.folder?.path ?? null}
    />
  ),
  palette: (shell) => [
    {
      id: "make:board",
      label: "New board",
      group: "Make",
      keywords: "canvas draw whiteboard figjam sketch diagram artifact",
      active: false,
      run: () => makeAndShow(shell, "canvas"),
    },
    {
      id: "make:doc",
      label: "New doc",
      group: "Make",
      keywords: "document write markdown notes artifact",
      active: false,
      run: () => makeAndShow(shell, "doc"),
    },
  ],
};
