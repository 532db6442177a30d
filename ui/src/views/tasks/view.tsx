// Tasks: the founder's tasks grouped by state. "New task" is offered only with an account.

import type { ViewDefinition } from "../view";
import { TasksView } from "./TasksView";

export const tasksView: ViewDefinition = {
  id: "tasks",
  label: "Tasks",
  rail: { order: 50 },
  render: (shell) => (
    <TasksView
      list={shell.tasksPage.list}
      agents={shell.agents}
      localOnly={shell.localOnly}
      signIn={shell.tasksPage.signIn}
      openTask={shell.tasksPage.openTask}
      editTask={shell.tasksPage.editTask}
      chain={shell.tasksPage.chain}
      canStart={shell.tasksPage.canStart}
    />
  ),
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
            run: () => shell.tasksPage.newTask(),
          },
        ],
};
