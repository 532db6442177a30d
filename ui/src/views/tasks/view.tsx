// Tasks: the founder's tasks grouped by state. "New task" is offered only with an account. The
// task form, opened from here, the one-task view or the rail, is drawn over whichever view shows.

import type { ViewDefinition } from "../view";
import { TaskForm } from "./TaskForm";
import { TasksView } from "./TasksView";

export const tasksView: ViewDefinition = {
  id: "tasks",
  label: "Tasks",
  rail: { order: 50 },
  render: (shell) => (
    <TasksView
      list={shell.tasks.list}
      agents={shell.agents}
      localOnly={shell.localOnly}
      signIn={shell.tasks.signIn}
      openTask={shell.tasks.openTask}
      editTask={shell.tasks.editTask}
      chain={shell.tasks.chain}
      canStart={shell.tasks.canStart}
    />
  ),
  sheet: ({ tasks, agents }) =>
    tasks.form ? (
      <TaskForm
        key={tasks.form.task.id}
        task={tasks.form.task}
        listed={tasks.form.listed}
        agents={agents}
        save={tasks.list.save}
        dismiss={(id) => tasks.list.setState(id, "dismissed")}
        openFull={tasks.openTask}
        onClose={tasks.closeForm}
        canStart={tasks.canStart}
        chain={tasks.chain}
        run={tasks.listed(tasks.form.task.id)?.run ?? tasks.form.task.run}
        discardRun={tasks.discardRun}
      />
    ) : null,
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
            run: () => shell.tasks.newTask(),
          },
        ],
};
