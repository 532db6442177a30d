#pragma once
// What the JSON reader's tests (json_reader_test.cpp, json_reader_shapes_test.cpp) share: the
// sentence of a refused read, or "(read)" for one that was not refused, so that a table of cases
// compares both alike.

#include <string>

#include "core/result.h"

namespace kelm::json_reader_testing {

template <class T>
std::string error_of(const kelm::Result<T>& result) {
  return result ? std::string("(read)") : std::string(result.error());
}

}  // namespace kelm::json_reader_testing
