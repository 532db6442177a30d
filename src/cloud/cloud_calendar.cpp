#include "cloud/cloud_calendar.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/record_writing.h"
#include "core/text.h"
#include "core/time.h"

namespace kelm::cloud {

namespace {

using OJson = nlohmann::ordered_json;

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
  const time_t seconds = std::chrono::system_clock::to_time_t(*instant);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return start_at;
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

const JsonRecord<Attendee::Full>& json_shape(const Attendee::Full*) {
  static const auto shape = JsonRecord<Attendee::Full>("struct Full")
                                .field("email", &Attendee::Full::email)
                                .field("name", &Attendee::Full::name)
                                .field("status", &Attendee::Full::status);
  return shape;
}

const JsonUntaggedEnum<Attendee>& json_shape(const Attendee*) {
  static const JsonUntaggedEnum<Attendee> shape("untagged enum Attendee", &Attendee::value);
  return shape;
}

const JsonRecord<Window>& json_shape(const Window*) {
  static const auto shape =
      JsonRecord<Window>("struct Window").field("from", &Window::from).field("to", &Window::to);
  return shape;
}

const JsonRecord<CalendarEvent>& json_shape(const CalendarEvent*) {
  static const auto shape =
      JsonRecord<CalendarEvent>("struct CalendarEvent")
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
  return shape;
}

const JsonRecord<CalendarPage>& json_shape(const CalendarPage*) {
  static const auto shape = JsonRecord<CalendarPage>("struct CalendarPage")
                                .field("events", &CalendarPage::events)
                                .field("next_cursor", &CalendarPage::next_cursor)
                                .field("window", &CalendarPage::window);
  return shape;
}

Result<CalendarPage> parse_calendar_page(std::string_view body) {
  return read_json_text<CalendarPage>(body);
}

OJson to_json(const Attendee& attendee) {
  if (const auto* address = std::get_if<std::string>(&attendee.value)) return *address;
  const auto& full = std::get<Attendee::Full>(attendee.value);
  OJson out = OJson::object();
  out["email"] = text_or_null(full.email);
  out["name"] = text_or_null(full.name);
  out["status"] = text_or_null(full.status);
  return out;
}

OJson to_json(const Window& window) {
  OJson out = OJson::object();
  out["from"] = window.from;
  out["to"] = text_or_null(window.to);
  return out;
}

OJson to_json(const CalendarEvent& event) {
  OJson participants = OJson::array();
  for (const Attendee& attendee : event.participants) participants.push_back(to_json(attendee));
  OJson out = OJson::object();
  out["id"] = event.id;
  out["title"] = text_or_null(event.title);
  out["location"] = text_or_null(event.location);
  out["description"] = text_or_null(event.description);
  out["start_at"] = event.start_at;
  out["end_at"] = event.end_at;
  out["is_all_day"] = event.is_all_day;
  out["status"] = text_or_null(event.status);
  out["organizer"] = event.organizer ? to_json(*event.organizer) : OJson(nullptr);
  out["participants"] = std::move(participants);
  out["html_link"] = text_or_null(event.html_link);
  return out;
}

OJson to_json(const CalendarPage& page) {
  OJson events = OJson::array();
  for (const CalendarEvent& event : page.events) events.push_back(to_json(event));
  OJson out = OJson::object();
  out["events"] = std::move(events);
  out["next_cursor"] = text_or_null(page.next_cursor);
  out["window"] = to_json(page.window);
  return out;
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
  if (event.participants.empty()) people = "nobody listed";
  return event.start_at + " | " + event.title.value_or("(no title)") + " | with " + people;
}

std::vector<std::string> attendee_names(const std::vector<Attendee>& attendees,
                                        std::size_t largest) {
  std::vector<std::string> names;
  for (const Attendee& attendee : attendees) {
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
  out.when = event.is_all_day ? "all day" : local_clock(event.start_at);
  out.people = attendee_names(event.participants, 4);
  return out;
}

}  // namespace kelm::cloud
