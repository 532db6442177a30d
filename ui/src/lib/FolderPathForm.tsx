// Attaching a folder by its path, where the page cannot show a folder dialog: in serve mode the
// page is open in a browser, which cannot browse the computer the program runs on, so the founder
// types the path there.

import { useState } from "react";

export function FolderPathForm({ attaching, attach, primary = false }: { attaching: boolean; attach: (path: string) => void; primary?: boolean }) {
  const [path, setPath] = useState("");
  const typed = path.trim();
  return (
    <form
      className="folder-path"
      onSubmit={(e) => {
        e.preventDefault();
        if (typed !== "" && !attaching) attach(typed);
      }}
    >
      <p>This page is open in a browser, which cannot browse the folders of the computer Kelm runs on. Type the folder’s path on that computer:</p>
      <div className="folder-path-row">
        <input
          type="text"
          aria-label="Folder path on the computer Kelm runs on"
          placeholder="/home/you/work"
          spellCheck={false}
          autoComplete="off"
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="submit" className={primary ? "primary" : "secondary"} disabled={typed === "" || attaching}>
          {attaching ? "Attaching…" : "Attach"}
        </button>
      </div>
    </form>
  );
}
