// One task at full size, opened from the task list; it has no rail entry of its own and marks
// "Tasks" while it shows.

import { TaskView } from "./TaskView";
import type { ViewDefinition } from "../view";

export const taskView: ViewDefinition = {
  id: "task",
  label: "Task",
  marks: "tasks",
  render: (shell) => (
    <TaskView
      list={shell.tasksPage.list}
      agents={shell.agents}
      taskId={shell.tasksPage.taskId}
      back={() => shell.show("tasks")}
      editTask={shell.tasksPage.editTask}
      canStart={shell.tasksPage.canStart}
      chain={shell.tasksPage.chain}
      folder={shell.tasksPage.folder}
      reloadTasks={shell.tasksPage.list.feed.reload}
    />
  ),
};
