/*
 * Maps the calendar records to JSON and renders events as short text. Each json_fields overload
 * describes one record, and the nested records are described by their own overloads, so parsing a
 * page covers its events, attendees and window. The renderings take events already read:
 * event_line keeps the start time as the service wrote it, while brief_event turns it into local
 * time and caps the people. Both prefer a name that is not blank over an address.
 */
#include "cloud/cloud_calendar.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <utility>

#include "core/json_writer.h"
#include "core/text.h"
#include "core/time.h"

namespace kelm::cloud {

namespace {

// The name with white space trimmed, when anything is left.
std::optional<std::string> usable_name(const Attendee::Full& full) {
  if (!full.name) return std::nullopt;
  std::string trimmed = trim(*full.name);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Hours and minutes of the instant in the computer's zone, or the text unchanged when it is no
// RFC 3339 instant.
std::string local_clock(const std::string& start_at) {
  auto instant = parse_rfc3339(start_at);
  if (!instant) return start_at;
  // Seconds are dropped, not rounded. An event at 09:15 UTC shows as "10:15" where the zone is one
  // hour ahead.
  const time_t seconds = std::chrono::system_clock::to_time_t(*instant);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return start_at;
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

// The pointer only selects the overload and is never read. The table is built on the first call
// and lives until the program ends, so the returned reference stays valid. The order of the field
// calls is the order in which members are written and the position each has in the array form.
const JsonFields<Attendee::Full>& json_fields(const Attendee::Full*) {
  static const auto fields = JsonFields<Attendee::Full>("AttendeeRecord", "struct Full")
                                 .field("email", &Attendee::Full::email)
                                 .field("name", &Attendee::Full::name)
                                 .field("status", &Attendee::Full::status);
  return fields;
}

// An attendee carries no mark of its form, so the reader goes by what fits. A value fitting
// neither, such as null, is refused.
const JsonUntaggedFields<Attendee>& json_fields(const Attendee*) {
  static const JsonUntaggedFields<Attendee> fields("Attendee", &Attendee::value);
  return fields;
}

const JsonFields<Window>& json_fields(const Window*) {
  static const auto fields = JsonFields<Window>("CalendarWindow", "struct Window")
                                 .field("from", &Window::from)
                                 .field("to", &Window::to);
  return fields;
}

// The alias is read into the same member, so an event that gives both organizer keys is refused as
// a duplicate. Writing uses "organizer".
const JsonFields<CalendarEvent>& json_fields(const CalendarEvent*) {
  static const auto fields =
      JsonFields<CalendarEvent>("CalendarEvent")
          .field("id", &CalendarEvent::id)
          .field("title", &CalendarEvent::title)
          .field("location", &CalendarEvent::location)
          .field("description", &CalendarEvent::description)
          .field("start_at", &CalendarEvent::start_at)
          .field("end_at", &CalendarEvent::end_at)
          .field("is_all_day", &CalendarEvent::is_all_day)
          .field("status", &CalendarEvent::status)
          .field("organizer", &CalendarEvent::organizer, {.aliases = {"organizer_email"}})
          .field("participants", &CalendarEvent::participants)
          .field("html_link", &CalendarEvent::html_link);
  return fields;
}

const JsonFields<CalendarPage>& json_fields(const CalendarPage*) {
  static const auto fields = JsonFields<CalendarPage>("CalendarPage")
                                 .field("events", &CalendarPage::events)
                                 .field("next_cursor", &CalendarPage::next_cursor)
                                 .field("window", &CalendarPage::window);
  return fields;
}

Result<CalendarPage> parse_calendar_page(std::string_view body) {
  return read_json_text<CalendarPage>(body);
}

std::string attendee_label(const Attendee& attendee) {
  if (const auto* address = std::get_if<std::string>(&attendee.value)) return *address;
  const auto& full = std::get<Attendee::Full>(attendee.value);
  if (auto name = usable_name(full)) return *name;
  if (full.email) return *full.email;
  return "someone";
}

std::string event_line(const CalendarEvent& event) {
  std::string people;
  for (const Attendee& attendee : event.participants) {
    if (!people.empty()) people += ", ";
    people += attendee_label(attendee);
  }
  // Tests the list and not the text, so "nobody listed" appears only when there are no
  // participants; one without name and address still gives "someone".
  if (event.participants.empty()) people = "nobody listed";
  return event.start_at + " | " + event.title.value_or("(no title)") + " | with " + people;
}

std::vector<std::string> attendee_names(const std::vector<Attendee>& attendees,
                                        std::size_t largest) {
  std::vector<std::string> names;
  for (const Attendee& attendee : attendees) {
    // The limit counts names kept, not attendees seen. With a limit of 2, an address, an empty
    // object and another address give both addresses, because the empty object takes no place.
    if (names.size() >= largest) break;
    if (const auto* address = std::get_if<std::string>(&attendee.value)) {
      names.push_back(*address);
      continue;
    }
    const auto& full = std::get<Attendee::Full>(attendee.value);
    if (auto name = usable_name(full)) {
      names.push_back(std::move(*name));
    } else if (full.email) {
      names.push_back(*full.email);
    }
  }
  return names;
}

BriefEvent brief_event(const CalendarEvent& event) {
  BriefEvent out;
  out.title = event.title.value_or("(untitled)");
  // An all-day event never has its start time looked at.
  out.when = event.is_all_day ? "all day" : local_clock(event.start_at);
  out.people = attendee_names(event.participants, 4);
  return out;
}

}  // namespace kelm::cloud
