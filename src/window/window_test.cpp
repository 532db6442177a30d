/*
 * Pins the exact script text that receive_script builds from wire messages of several kinds,
 * comparing whole strings, so key order and spacing count too.
 */
#include "window/window.h"

#include <gtest/gtest.h>

#include "command/wire.h"

namespace kelm::window {
namespace {

using command::chan_end_message;
using command::chan_message;
using command::event_message;
using command::Json;
using command::result_message;

TEST(ReceiveScript, PassesTheMessageAsOneJsonArgument) {
  struct Case {
    const char* what;
    Json message;
    std::string want_argument;
  };
  const Case cases[] = {
      {"an answer", result_message(7, true, "ok"), R"({"t":"result","id":7,"ok":true,"value":"ok"})"},
      {"script-like text stays a string", event_message("e", 1, "\");alert(1);(\"</script>"),
       R"({"t":"event","name":"e","eventId":1,"payload":"\");alert(1);(\"</script>"})"},
      {"line separators are escaped", chan_message(2, 0, "a\u2028b\u2029c\nd"),
       R"({"t":"chan","ch":2,"index":0,"data":"a\u2028b\u2029c\nd"})"},
      {"the end mark", chan_end_message(2, 1), R"({"t":"chan","ch":2,"index":1,"end":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The typeof test short-circuits, so a page that has not defined the function yet skips the
    // call instead of throwing.
    EXPECT_EQ(receive_script(c.message),
              "typeof window.__kelm_receive === \"function\" && window.__kelm_receive(" + c.want_argument + ");");
  }
  // A lone 0xff is not valid UTF-8; it must come out as U+FFFD, bytes ef bf bd, with the text
  // around it kept.
  EXPECT_EQ(receive_script(event_message("e", 1, std::string("bad \xff byte"))),
            "typeof window.__kelm_receive === \"function\" && window.__kelm_receive("
            R"({"t":"event","name":"e","eventId":1,"payload":"bad )" "\xef\xbf\xbd" R"( byte"})" ");");
}

}  // namespace
}  // namespace kelm::window
