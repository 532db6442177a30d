/*
 * Checks reading calendar pages, writing them back, the refusals, and the text made from events.
 * Small helpers build the JSON: page_with_event wraps one event in a minimal page, event_with
 * swaps the participants of a minimal event, and read_event returns the event once parsed. Apart
 * from the local start time, which depends on the process's time zone, the results depend on the
 * literals alone.
 */
#include "cloud/cloud_calendar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/reader_cause_test.h"
#include "cloud/record_writing.h"
#include "core/json_writer.h"

namespace kelm::cloud {
namespace {

std::string page_with_event(std::string_view event) {
  return R"({"events":[)" + std::string(event) + R"(],"window":{"from":"f"}})";
}

// Holds just the members an event cannot do without, so the optional ones read as none.
constexpr std::string_view kEvent =
    R"({"id":"e1","start_at":"2026-03-02T09:15:00Z","end_at":"2026-03-02T10:00:00Z",)"
    R"("is_all_day":false,"participants":[]})";

// kEvent with its participants replaced by `extra`, which must name them.
std::string event_with(std::string_view extra) {
  std::string text(kEvent);
  // 17 is the length of the text searched for: 14 for the quoted key, 1 for the colon and 2 for
  // the brackets. If kEvent no longer held that text, replace would throw.
  text.replace(text.find(R"("participants":[])"), 17, std::string(extra));
  return text;
}

CalendarEvent read_event(std::string_view event) {
  auto page = parse_calendar_page(page_with_event(event));
  EXPECT_TRUE(page) << page.error();
  // A failed read is already reported above; the empty event lets the calling test go on without
  // touching a page that is not there.
  if (!page || page->events.empty()) return {};
  return page->events.front();
}

TEST(CalendarRecords, PageIsWrittenWithEveryKeyAndOrganizerUnderItsOwnKey) {
  // The address given as "organizer_email" comes out under "organizer", and the unknown "extra" is
  // skipped along with the array nested in it.
  auto page = parse_calendar_page(
      page_with_event(event_with(R"("organizer_email":"o@x.test","extra":{"a":[1]},)"
                                 R"("participants":[])")));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(compact_json(write_json(*page)),
            R"({"events":[{"id":"e1","title":null,"location":null,"description":null,)"
            R"("start_at":"2026-03-02T09:15:00Z","end_at":"2026-03-02T10:00:00Z",)"
            R"("is_all_day":false,"status":null,"organizer":"o@x.test","participants":[],)"
            R"("html_link":null}],"next_cursor":null,"window":{"from":"f","to":null}})");
}

TEST(CalendarRecords, AttendeesReadAsFullObjectsOrBareAddresses) {
  const CalendarEvent event = read_event(
      event_with(R"("participants":["a@x.test",{"name":"  Bea  ","email":"b@x.test","x":[]},{},)"
                 R"({"name":"   ","email":"c@x.test"}],"organizer":null)"));
  ASSERT_EQ(event.participants.size(), 4u);
  EXPECT_FALSE(event.organizer);
  // The record keeps the spaces around the name; only the renderings trim it. The empty object
  // becomes "someone" in the line but is left out of the names, and a blank name falls back to the
  // address in both.
  EXPECT_EQ(write_json(event.participants[1]).dump(),
            R"({"email":"b@x.test","name":"  Bea  ","status":null})");
  EXPECT_EQ(event_line(event),
            "2026-03-02T09:15:00Z | (no title) | with a@x.test, Bea, someone, c@x.test");
  EXPECT_EQ(attendee_names(event.participants, 4),
            (std::vector<std::string>{"a@x.test", "Bea", "c@x.test"}));
}

TEST(CalendarRecords, RefusesWhatDoesNotFitWithTheReaderSentence) {
  struct Case {
    std::string body;
    std::string want;
  };
  // An attendee with a numeric email gets the general sentence about the variants, not one about
  // the number, since neither form fits. Two organizer keys clash even when the first is null. A
  // null list of events is refused, as it is not the same as an empty one.
  const Case cases[] = {
      {page_with_event(R"({"id":"e","start_at":"s","end_at":"e","is_all_day":true})"),
       "missing field `participants`"},
      {page_with_event(R"({"id":"e","start_at":"s","end_at":"e","is_all_day":true,)"
                       R"("participants":[null]})"),
       "data did not match any variant of untagged enum Attendee"},
      {page_with_event(event_with(R"("organizer":null,"organizer_email":"o","participants":[])")),
       "duplicate field `organizer`"},
      {page_with_event(R"({"id":"e","start_at":"s","end_at":"e","is_all_day":false,)"
                       R"("participants":[{"email":5}]})"),
       "data did not match any variant of untagged enum Attendee"},
      {page_with_event(R"({"id":"e","start_at":"s","end_at":"e","is_all_day":"true",)"
                       R"("participants":[]})"),
       "invalid type: string \"true\", expected a boolean"},
      {page_with_event(R"({"id":7,"start_at":"s","end_at":"e","is_all_day":true,)"
                       R"("participants":[]})"),
       "invalid type: integer `7`, expected a string"},
      {R"({"events":[]})", "missing field `window`"},
      {R"({"events":null,"window":{"from":"f"}})", "invalid type: null, expected a sequence"},
      {R"([[],null])", "invalid length 2, expected struct CalendarPage with 3 elements"},
      {R"({"events":[],"window":{"from":"f"}} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = parse_calendar_page(c.body);
    ASSERT_FALSE(page);
    EXPECT_EQ(cause(page.error()), c.want);
  }
}

// A record may also come as an array with its values in field order: events, next cursor, window
// for the page, and eleven places for the event, with null where an optional one is missing.
TEST(CalendarRecords, ArrayFormReadsEveryRecordByPosition) {
  auto page = parse_calendar_page(
      R"([[["e","T",null,null,"s","e",true,null,null,["p@x.test"],null]],"next",["f","t"]])");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->next_cursor, "next");
  EXPECT_EQ(page->window.to, "t");
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(event_line(page->events[0]), "s | T | with p@x.test");
}

TEST(CalendarRecords, BriefEventKeepsFourNamesAndTheLocalStartTime) {
  const char* saved = getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the text getenv points to.
  const std::string previous = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Needed after each change of TZ, as localtime_r need not look at the variable again by itself.
  tzset();
  const BriefEvent timed = brief_event(read_event(event_with(
      R"("participants":["a@x.test","b@x.test","c@x.test","d@x.test","e@x.test"],"title":"Sync")")));
  const BriefEvent all_day = brief_event(
      read_event(R"({"id":"e","start_at":"2026-03-02T09:15:00Z","end_at":"x","is_all_day":true,)"
                 R"("participants":[{}]})"));
  const BriefEvent not_rfc3339 =
      brief_event(read_event(R"({"id":"e","start_at":"tomorrow morning","end_at":"x",)"
                             R"("is_all_day":false,"participants":[]})"));
  // Restored before the first expectation. An unset TZ is removed again rather than set to an
  // empty text, which would mean UTC instead of the system's zone.
  if (saved) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  EXPECT_EQ(timed.title, "Sync");
  // Berlin is one hour ahead of UTC on 2 March, so 09:15Z becomes 10:15.
  EXPECT_EQ(timed.when, "10:15");
  EXPECT_EQ(timed.people,
            (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test", "d@x.test"}));
  EXPECT_EQ(all_day.title, "(untitled)");
  EXPECT_EQ(all_day.when, "all day");
  EXPECT_TRUE(all_day.people.empty());
  EXPECT_EQ(not_rfc3339.when, "tomorrow morning");
}

// An empty list differs from a list holding an empty attendee, which would read "with someone".
TEST(CalendarRecords, EmptyParticipantsListNobody) {
  EXPECT_EQ(event_line(read_event(kEvent)),
            "2026-03-02T09:15:00Z | (no title) | with nobody listed");
}

}  // namespace
}  // namespace kelm::cloud
