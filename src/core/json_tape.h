#pragma once
// The token list every read of the strict reader walks, and the cursor that walks it. Text
// (json_text.cpp) and already-parsed values (json_value.cpp) are both turned into this one list,
// so that records (json_reader.cpp) are read the same way whatever they came from. Internal to the
// reader: nothing outside core/json_*.cpp includes it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_depth.h"
#include "core/json_reader.h"

namespace kelm::json_detail {

enum class Tok : std::uint8_t {
  kNull,
  kBool,
  kSigned,
  kUnsigned,
  kFloat,
  kString,
  kKey,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kEnd,    // the value is complete and only white space follows
  kError,  // reading cannot go on: `text` says why
};

struct Token {
  Tok kind = Tok::kEnd;
  bool boolean = false;
  ErrorKind error_kind = ErrorKind::kOther;  // of an error
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text = {};  // a string, a key, or the message of an error
  std::size_t begin = 0;  // byte offset of the token's first byte
  std::size_t end = 0;    // byte offset just past its last byte
};

struct Tape {
  std::vector<Token> tokens;
};

class Cursor {
 public:
  explicit Cursor(const Tape& tape) : tape_(tape) {}

  const Token& peek() const { return tape_.tokens[pos]; }
  const Token& token(std::size_t index) const { return tape_.tokens[index]; }
  // The last two kinds end the list: the cursor stays on them.
  const Token& take() {
    const Token& t = tape_.tokens[pos];
    if (t.kind != Tok::kEnd && t.kind != Tok::kError) ++pos;
    return t;
  }

  std::size_t pos = 0;
  int depth = 0;
  // Refuse a key given twice in one object of a raw value, instead of keeping its last value.
  bool refuse_duplicate_keys = false;
  // A command argument is being read: a refusal inside one of its records names the record and
  // the field it stopped in, so that the page's caller learns which argument type did not fit.
  bool name_records = false;
  // The record and the field whose value is being read, when there is one.
  const RecordTable* record = nullptr;
  const FieldEntry* field = nullptr;
  // Byte offset of the failure; the position in the message is worked out from it.
  std::size_t error_offset = 0;

 private:
  const Tape& tape_;
};

// Objects and arrays open at once along the values that are read. Values that are skipped are not
// counted: skipping needs no recursion. Past kMaxDepth levels nothing of a value is kept, and a text
// nested past kMostSkippedDepth is refused as it is read, as too deep for anything.
constexpr int kMaxDepth = kJsonDepthLimit;
constexpr std::size_t kMostSkippedDepth = std::size_t{1} << 20;

inline std::unexpected<Error> fail_at(Cursor& in, std::size_t offset, std::string message,
                                      ErrorKind kind = ErrorKind::kOther) {
  in.error_offset = offset;
  return fail(kind, std::move(message));
}

inline std::unexpected<Error> fail_token(Cursor& in, const Token& error) {
  return fail_at(in, error.end, error.text, error.error_kind);
}

inline Result<void> enter(Cursor& in, const Token& open) {
  if (in.depth >= kMaxDepth) {
    return fail_at(in, open.end, std::string(kJsonTooDeep), ErrorKind::kTooDeep);
  }
  ++in.depth;
  return ok();
}

// Reads the one value of a whole input with `root`; a syntax error after it wins.
inline Result<void> read_root(Cursor& in, ReadFn root, void* out) {
  KELM_TRY_VOID(root(in, out));
  const Token& rest = in.peek();
  if (rest.kind == Tok::kError) return fail_token(in, rest);
  return ok();
}

// The tokens of one JSON text; a syntax error becomes the last token (json_text.cpp).
Tape tape_from_text(std::string_view text);
// " at line L column C" of the byte before `offset` (json_text.cpp).
std::string at_line_column(std::string_view text, std::size_t offset);
// The tokens of a value that was already parsed (json_value.cpp).
Tape tape_from_value(const nlohmann::json& root);

}  // namespace kelm::json_detail
