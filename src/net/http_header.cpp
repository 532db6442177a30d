#include "net/http_header.h"

#include <algorithm>
#include <cctype>

namespace kelm::net {

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  const auto same = [name](const HttpHeader& header) {
    return std::ranges::equal(header.name, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  const auto it = std::ranges::find_if(headers, same);
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

}  // namespace kelm::net
