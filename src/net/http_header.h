#pragma once
// Header fields as the HTTP client and the server kit exchange them: an ordered list of name/value
// pairs, because order and repetition (Set-Cookie, Link) carry meaning a map would lose.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

using HttpHeaders = std::vector<HttpHeader>;

// The value of the first field called `name`, compared without regard to ASCII case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// The standard reason phrase of a common status ("Not Found"); empty for any other.
std::string_view reason_phrase(int status);

}  // namespace kelm::net
