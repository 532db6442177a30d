/*
 * Finds a header by name whatever its case, and gives the standard words for common error
 * statuses; neither function keeps state.
 */
#include "net/http_header.h"

#include <algorithm>
#include <cctype>

namespace kelm::net {

// Returns a copy of the first match, so later values of a repeated header are not seen. An empty
// string means present but empty, nullopt absent.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  const auto same = [name](const HttpHeader& header) {
    return std::ranges::equal(header.name, name, [](char a, char b) {
      // `tolower` is undefined for most negative values, which a plain char above 0x7F can be.
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  };
  const auto it = std::ranges::find_if(headers, same);
  if (it == headers.end()) return std::nullopt;
  return it->value;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Any other status, 200 included, gives an empty view.
    default: return "";
  }
}

}  // namespace kelm::net
