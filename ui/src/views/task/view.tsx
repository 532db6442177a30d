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
      list={shell.tasks.list}
      agents={shell.agents}
      taskId={shell.tasks.taskId}
      back={() => shell.show("tasks")}
      editTask={shell.tasks.editTask}
      canStart={shell.tasks.canStart}
      chain={shell.tasks.chain}
      folder={shell.folder.folder}
      reloadTasks={shell.tasks.list.feed.reload}
    />
  ),
};
