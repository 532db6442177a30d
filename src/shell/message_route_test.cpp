/*
 * Feeds whole query strings to read_message_query and compares the id and image choice, or the
 * absence of a request; the rows also vary key order, escapes and keys that merely begin with
 * "id".
 */
#include "shell/message_route.h"

#include <gtest/gtest.h>

namespace kelm::shell {
namespace {

TEST(MessageQuery, ReadsTheIdAndTheImageChoice) {
  struct Case {
    std::string_view query;
    std::optional<std::string> id;
    bool images;
  };
  const Case cases[] = {
      {"id=imap%3Aabc%2F12&images=1&cap=c", "imap:abc/12", true},
      {"cap=c&id=a+b&images=0", "a b", false},
      {"id=%3Cmsg%40host%3E", "<msg@host>", false},
      {"id=", std::nullopt, false},
      {"images=1", std::nullopt, false},
      {"id=x&images=yes", std::nullopt, false},
      {"id=bad%zz", std::nullopt, false},
      {"id=cut%4", std::nullopt, false},
      {"idx=1&id2=3", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto request = read_message_query(c.query);
    ASSERT_EQ(request.has_value(), c.id.has_value());
    // A row with no id expects no request, so its images value is not compared.
    if (!request) continue;
    EXPECT_EQ(request->id, *c.id);
    EXPECT_EQ(request->images, c.images);
  }
}

}  // namespace
}  // namespace kelm::shell
