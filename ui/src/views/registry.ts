// Every view of the page, one line each. Adding a view is adding its folder under views/ and its
// line here: the rail, the palette and the content column read nothing else.

import { agentsView } from "./agents/view";
import { artifactsView } from "./artifacts/view";
import { calendarView } from "./calendar/view";
import { chatView } from "./chat/view";
import { peopleView } from "./people/view";
import { dayView } from "./day/view";
import { gapsView } from "./gaps/view";
import { mailView } from "./mail/view";
import { memoryView } from "./memory/view";
import { questsView } from "./quests/view";
import { setupView } from "./setup/view";
import { suggestedView } from "./suggested/view";
import { taskView } from "./task/view";
import { tasksView } from "./tasks/view";
import type { ViewDefinition } from "./view";

// In the order their palette entries are offered; the rail orders by each view's own place.
export const views: readonly ViewDefinition[] = [
  setupView,
  dayView,
  mailView,
  calendarView,
  tasksView,
  taskView,
  suggestedView,
  questsView,
  chatView,
  peopleView,
  artifactsView,
  agentsView,
  gapsView,
  memoryView,
];

// What the content column shows for an id no view has.
export const kFallbackView = "chat";
