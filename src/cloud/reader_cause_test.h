#pragma once
// Test helpers of the record tests: the strict reader's sentence without the position that every
// failure to read a reply body must end with, and a record written as the commands write it.

#include <regex>
#include <string>

#include "cloud/record_writing.h"
#include "core/json_writer.h"

namespace kelm::cloud {

inline std::string cause(const std::string& error) {
  static const std::regex kPosition(R"((.*) at line \d+ column \d+)");
  std::smatch match;
  if (!std::regex_match(error, match, kPosition)) return "no position in: " + error;
  return match[1];
}

// A record as the commands write it, compact.
template <class T>
std::string compact(const T& record) {
  return compact_json(write_json(record));
}

}  // namespace kelm::cloud
