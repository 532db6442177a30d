// The value tree: an already-parsed nlohmann value becomes the token list (so that a command
// argument is read by the same record reader as text), and the token list becomes a value again
// for fields that carry any JSON as it came and for whole documents from outside.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_messages.h"
#include "core/json_tape.h"

namespace kelm::json_detail {

namespace {

Token scalar_token(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return Token{.kind = Tok::kNull};
    case Type::boolean:
      return Token{.kind = Tok::kBool, .boolean = value.get<bool>()};
    case Type::number_integer:
      return Token{.kind = Tok::kSigned, .signed_value = value.get<std::int64_t>()};
    case Type::number_unsigned:
      return Token{.kind = Tok::kUnsigned, .unsigned_value = value.get<std::uint64_t>()};
    case Type::number_float:
      return Token{.kind = Tok::kFloat, .float_value = value.get<double>()};
    case Type::string:
      return Token{.kind = Tok::kString, .text = value.get<std::string>()};
    case Type::object:
      return Token{.kind = Tok::kBeginObject};
    case Type::array:
      return Token{.kind = Tok::kBeginArray};
    case Type::binary:
    case Type::discarded:
      break;
  }
  return Token{.kind = Tok::kError, .text = "invalid type: byte array, expected a JSON value"};
}

}  // namespace

// Walks the value without recursion: a value from the page may nest deeper than the stack allows.
Tape tape_from_value(const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  Tape tape;
  std::vector<Frame> frames;
  auto emit = [&](const nlohmann::json& value) {
    Token t = scalar_token(value);
    const bool container = t.kind == Tok::kBeginObject || t.kind == Tok::kBeginArray;
    tape.tokens.push_back(std::move(t));
    if (container) frames.push_back(Frame{&value, value.cbegin()});
  };
  emit(root);
  while (!frames.empty() && tape.tokens.back().kind != Tok::kError) {
    Frame& frame = frames.back();
    const nlohmann::json& node = *frame.node;
    if (frame.next == node.cend()) {
      tape.tokens.push_back(Token{.kind = node.is_object() ? Tok::kEndObject : Tok::kEndArray});
      frames.pop_back();
      continue;
    }
    const auto item = frame.next++;
    if (node.is_object()) tape.tokens.push_back(Token{.kind = Tok::kKey, .text = item.key()});
    emit(*item);  // may grow `frames`; `frame` is not used after this
  }
  if (tape.tokens.back().kind != Tok::kError) tape.tokens.push_back(Token{.kind = Tok::kEnd});
  return tape;
}

Result<void> read_raw(Cursor& in, nlohmann::json& out) {
  const Token& t = in.peek();
  switch (t.kind) {
    case Tok::kNull:
      out = nullptr;
      break;
    case Tok::kBool:
      out = t.boolean;
      break;
    case Tok::kSigned:
      out = t.signed_value;
      break;
    case Tok::kUnsigned:
      out = t.unsigned_value;
      break;
    case Tok::kFloat:
      out = t.float_value;
      break;
    case Tok::kString:
      out = t.text;
      break;
    case Tok::kBeginObject: {
      KELM_TRY_VOID(enter(in, in.take()));
      out = nlohmann::json::object();
      for (;;) {
        const Token& key = in.take();
        if (key.kind == Tok::kError) return fail_token(in, key);
        if (key.kind != Tok::kKey) break;
        // A key given twice keeps its last value, as a parsed document would, unless the reader
        // was asked to refuse it.
        if (in.refuse_duplicate_keys && out.contains(key.text)) {
          return fail_at(in, key.end, "duplicate field " + backticked(key.text));
        }
        KELM_TRY_VOID(read_raw(in, out[key.text]));
      }
      --in.depth;
      return ok();
    }
    case Tok::kBeginArray: {
      KELM_TRY_VOID(enter(in, in.take()));
      out = nlohmann::json::array();
      for (;;) {
        const Token& next = in.peek();
        if (next.kind == Tok::kError) return fail_token(in, next);
        if (next.kind == Tok::kEndArray) break;
        out.push_back(nullptr);
        KELM_TRY_VOID(read_raw(in, out.back()));
      }
      in.take();
      --in.depth;
      return ok();
    }
    default:
      return mismatch(in, t, "any valid JSON value");
  }
  in.take();
  return ok();
}

}  // namespace kelm::json_detail

namespace kelm {

Result<nlohmann::json> read_json_document(std::string_view text) {
  nlohmann::json out;
  const json_detail::Tape tape = json_detail::tape_from_text(text);
  json_detail::Cursor in(tape);
  in.refuse_duplicate_keys = true;
  Result<void> read = json_detail::read_root(
      in, [](json_detail::Cursor& cursor, void* target) { return json_detail::read_raw(cursor, *static_cast<nlohmann::json*>(target)); },
      &out);
  if (!read)
    return fail(in_context("", read.error(), json_detail::at_line_column(text, in.error_offset)));
  return out;
}

}  // namespace kelm
