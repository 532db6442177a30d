#pragma once
// Splits a server-sent-event stream into events as the WHATWG event-stream format defines it.
// Feed it the body's bytes in whatever pieces they arrive: it keeps incomplete lines as bytes, so a
// line or a multi-byte UTF-8 character cut between pieces comes out whole.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::net {

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when the event set none
  std::string data;               // every "data" line of the event, joined with "\n"
  std::string id;                 // the last "id" seen in the stream so far (it carries over)
};

class SseSplitter {
 public:
  // Takes the next bytes of the stream; answers the events that a blank line completed in them.
  // Invalid UTF-8 in a line becomes U+FFFD; a leading byte-order mark is dropped.
  std::vector<SseEvent> feed(std::string_view bytes);

  // True when the stream so far ends inside an event: unfinished bytes of a line, or fields not
  // yet dispatched by a blank line. Such an event is never emitted; the caller may tell the
  // founder that the stream was cut.
  bool pending() const;

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);

  std::string buffer_;    // bytes after the last line end
  bool start_ = true;     // nothing decided yet about a byte-order mark
  bool skip_lf_ = false;  // the last piece ended with CR: an LF right after belongs to it
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool has_fields_ = false;
  std::string last_id_;
};

}  // namespace kelm::net
