#pragma once
// The account service's calendar records in its snake_case shape (one page of "/v1/calendar"), read
// strictly and written compact with every key in its fixed order, and the renderings the back end
// makes of an event: the tool's one-line form and what the morning brief keeps of it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::cloud {

// One person of an event: an object of optional texts, or a bare address.
struct Attendee {
  struct Full {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> status;
  };
  std::variant<Full, std::string> value;
};

struct Window {
  std::string from;
  std::optional<std::string> to;
};

struct CalendarEvent {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::string start_at;  // RFC 3339 as the service wrote it; never parsed on reading
  std::string end_at;
  bool is_all_day = false;
  std::optional<std::string> status;
  std::optional<Attendee> organizer;  // also read from "organizer_email"
  std::vector<Attendee> participants;
  std::optional<std::string> html_link;
};

struct CalendarPage {
  std::vector<CalendarEvent> events;
  std::optional<std::string> next_cursor;
  Window window;
};

// What the morning brief keeps of one event.
struct BriefEvent {
  std::string title;
  std::string when;  // "all day" or the local start time "HH:MM"
  std::vector<std::string> people;
};

// Each record's keys, read and written alike: every key in its fixed order, none as null.
const JsonFields<Attendee::Full>& json_fields(const Attendee::Full*);
const JsonUntaggedFields<Attendee>& json_fields(const Attendee*);
const JsonFields<Window>& json_fields(const Window*);
const JsonFields<CalendarEvent>& json_fields(const CalendarEvent*);
const JsonFields<CalendarPage>& json_fields(const CalendarPage*);

// A reply body: one JSON value with nothing but white space around it.
Result<CalendarPage> parse_calendar_page(std::string_view body);

// The trimmed name, else the address, else "someone"; a bare address unchanged.
std::string attendee_label(const Attendee& attendee);
// "START | TITLE | with LABELS" ("(no title)", "nobody listed" when missing).
std::string event_line(const CalendarEvent& event);
// Up to `largest` names: a bare address, a trimmed name, else the address; attendees with
// neither are skipped.
std::vector<std::string> attendee_names(const std::vector<Attendee>& attendees,
                                        std::size_t largest);
BriefEvent brief_event(const CalendarEvent& event);

}  // namespace kelm::cloud
