// One task at full size, opened from the task list; it has no rail entry of its own and marks
// "Tasks" while it shows. Until its module is written, it says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const taskView: ViewDefinition = {
  id: "task",
  label: "Task",
  marks: "tasks",
  render: () => <NotAvailable name="The task view" />,
};
