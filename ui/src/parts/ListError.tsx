// A write of the task list that failed, until the founder dismisses it: the list and a single task
// show it alike.

import type { TaskList } from "../lib/tasks";

export function ListError({ list }: { list: TaskList }) {
  if (!list.error) return null;
  return (
    <p className="error" role="alert">
      {list.error}{" "}
      <button type="button" onClick={list.clearError}>
        Dismiss
      </button>
    </p>
  );
}
