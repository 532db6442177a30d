// A sentence whose names of commands and values sit in code marks (`codex login`, `nobody`), as
// the program's own sentences and a model's summaries write them: each marked run is drawn as
// code and the marks themselves are never shown. A mark left without its pair is dropped.

import { Fragment } from "react";

// The text cut at its marks: even places are plain text, odd places the marked runs. One pass,
// whatever the text holds.
export function markedRuns(text: string): string[] {
  const runs = text.split(/`([^`\n]*)`/);
  for (let i = 0; i < runs.length; i += 2) runs[i] = runs[i]!.replace(/`/g, "");
  return runs;
}

export function CodeMarks({ text }: { text: string }) {
  return (
    <>
      {markedRuns(text).map((run, i) =>
        run === "" ? null : i % 2 === 1 ? <code key={i}>{run}</code> : <Fragment key={i}>{run}</Fragment>,
      )}
    </>
  );
}
