#pragma once
// The texts of the strict reader's refusals: how a found value is named ("integer `5`", "string
// \"x\"", "map"), how a text from outside is quoted and cut, and the messages that say what was
// expected instead. Internal to the reader; the public helpers (backticked, describe_json_value,
// invalid_args) are declared in json_reader.h.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_tape.h"

namespace kelm::json_detail {

// The shortest text that reads back as the same double ("2.5", "100.0", "1e16").
std::string format_float(double value);
// The part of `text` a message quotes: all of it, or a bounded prefix cut on a whole character.
std::string_view quoted_part(std::string_view text);
// What follows the quoted part of a text that was cut: how long the whole was.
std::string cut_mark(std::string_view text, std::string_view part);
// A text between double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view whole);

// " for field `port` of struct ImapServerInput" while a command argument's record is being read;
// empty otherwise.
std::string where(const Cursor& in);
// "missing field `host`", naming `table` while a command argument is being read.
std::unexpected<Error> missing_field(Cursor& in, const Token& close, std::string_view name,
                                     std::string_view expected);
// A value of the wrong type. A syntax error standing where the value should be wins.
std::unexpected<Error> mismatch(Cursor& in, const Token& t, std::string_view expected);
std::unexpected<Error> invalid_integer(Cursor& in, const Token& t, std::string_view name);
std::unexpected<Error> unknown_variant(Cursor& in, const Token& t,
                                       const std::vector<std::string>& names);
std::unexpected<Error> invalid_length(Cursor& in, const Token& close, std::size_t length,
                                      const RecordTable& table);

}  // namespace kelm::json_detail
