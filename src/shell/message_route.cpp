/*
 * Reads the id and the image choice out of a message address's query. read_message_query looks up
 * both through query_parameter, which scans the pieces between "&" for the key and percent-decodes
 * the value. An id that is missing, empty or badly escaped gives no request.
 */
#include "shell/message_route.h"

namespace kelm::shell {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two characters after it: in "cut%4" the "%" sits at index 3 of 5, and 3 +
      // 2 >= 5, so nothing is returned.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    const auto name = piece.substr(0, eq);
    // The first piece with the key decides; a key without "=" has the empty value.
    if (name == key) return decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<MessageRequest> read_message_query(std::string_view query) {
  auto id = query_parameter(query, "id");
  if (!id || id->empty()) return std::nullopt;
  MessageRequest request{std::move(*id), false};
  if (auto images = query_parameter(query, "images")) {
    if (*images == "1") {
      request.images = true;
    } else if (*images != "0") {
      return std::nullopt;
    }
  }
  return request;
}

}  // namespace kelm::shell
