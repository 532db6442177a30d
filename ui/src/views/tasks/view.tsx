// Tasks: the founder's tasks grouped by state. "New task" is offered only with an account.
// Until its module is written, the view says it is not available yet.

import { NotAvailable } from "../NotAvailable";
import type { ViewDefinition } from "../view";

export const tasksView: ViewDefinition = {
  id: "tasks",
  label: "Tasks",
  rail: { order: 50 },
  render: () => <NotAvailable name="Tasks" />,
  palette: (shell) =>
    shell.localOnly
      ? []
      : [
          {
            id: "make:task",
            label: "New task",
            group: "Make",
            keywords: "add todo owe assign deadline priority",
            active: false,
            run: () => shell.show("tasks"),
          },
        ],
};
