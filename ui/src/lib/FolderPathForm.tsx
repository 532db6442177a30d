// A path typed where the page cannot show a file dialog: in serve mode the page is open in a
// browser, which cannot browse the computer the program runs on, so the founder types the path of
// the folder to attach, or of a program to use, as it is on that computer.

import { useState } from "react";

type PathFormProps = {
  // The sentence before the field, the field's name and example, and the button's words.
  lead: string;
  label: string;
  placeholder: string;
  submit: string;
  busy?: string;
  working?: boolean;
  primary?: boolean;
  take: (path: string) => void;
};

export function PathForm({ lead, label, placeholder, submit, busy = submit, working = false, primary = false, take }: PathFormProps) {
  const [path, setPath] = useState("");
  const typed = path.trim();
  return (
    <form
      className="folder-path"
      onSubmit={(e) => {
        e.preventDefault();
        if (typed !== "" && !working) take(typed);
      }}
    >
      <p>{lead}</p>
      <div className="folder-path-row">
        <input
          type="text"
          aria-label={label}
          placeholder={placeholder}
          spellCheck={false}
          autoComplete="off"
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
        <button type="submit" className={primary ? "primary" : "secondary"} disabled={typed === "" || working}>
          {working ? busy : submit}
        </button>
      </div>
    </form>
  );
}

export function FolderPathForm({ attaching, attach, primary = false }: { attaching: boolean; attach: (path: string) => void; primary?: boolean }) {
  return (
    <PathForm
      lead="This page is open in a browser, which cannot browse the folders of the computer Kelm runs on. Type the folder’s path on that computer:"
      label="Folder path on the computer Kelm runs on"
      placeholder="/home/you/work"
      submit="Attach"
      busy="Attaching…"
      working={attaching}
      primary={primary}
      take={attach}
    />
  );
}
