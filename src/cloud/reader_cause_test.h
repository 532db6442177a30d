#pragma once
// Test helper of the record tests: the strict reader's sentence without the position that every
// failure to read a reply body must end with.

#include <regex>
#include <string>

namespace kelm::cloud {

inline std::string cause(const std::string& error) {
  static const std::regex kPosition(R"((.*) at line \d+ column \d+)");
  std::smatch match;
  if (!std::regex_match(error, match, kPosition)) return "no position in: " + error;
  return match[1];
}

}  // namespace kelm::cloud
