// Typed records: a record's table of fields is read from the token list by key or by position,
// and the scalars, sequences and variants its fields hold are read with the width and type checks
// that make a refusal say what was expected. Where the tokens come from is json_text.cpp and
// json_value.cpp; how refusals are worded, json_messages.cpp.
#include "core/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_messages.h"
#include "core/json_tape.h"

namespace kelm::json_detail {

namespace {

// Matches exactly, case included. The index is what callers use as the enumerator or variant
// alternative, so the order of names matters.
std::optional<std::size_t> find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Counts open brackets instead of recursing, so nesting costs no stack. A scalar ends after one
// token; {"a":[1]} takes open through 1, 2, 1, 0, with keys and scalars leaving it alone. The
// cursor must stand at the start of a value: a closing token there would wrap the unsigned count.
Result<void> skip_value(Cursor& in) {
  std::size_t open = 0;
  do {
    const Token& t = in.take();
    switch (t.kind) {
      case Tok::kError:
        return fail_token(in, t);
      case Tok::kBeginObject:
      case Tok::kBeginArray:
        ++open;
        break;
      case Tok::kEndObject:
      case Tok::kEndArray:
        --open;
        break;
      case Tok::kEnd:
        return ok();  // not reached inside a value; keeps a malformed list finite
      default:
        break;
    }
  } while (open > 0);
  return ok();
}

// While it lives, refusals name `field` of `table` as the place reading stopped.
class FieldScope {
 public:
  // Saves the outer place so that nested records work: once an inner record is read, refusals name
  // the outer field again. Only pointers are kept, so table and field must outlive the scope. On
  // an early return the message is already built when the destructor restores the place.
  FieldScope(Cursor& in, const RecordTable& table, const FieldEntry& field)
      : in_(in), record_(in.record), field_(in.field) {
    in.record = &table;
    in.field = &field;
  }
  ~FieldScope() {
    in_.record = record_;
    in_.field = field_;
  }
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  Cursor& in_;
  const RecordTable* record_;
  const FieldEntry* field_;
};

// A name and its aliases give the same index, which is how read_by_key catches a key and its alias
// in one object as a duplicate.
std::optional<std::size_t> find_field(const RecordTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const FieldEntry& field = table.fields[i];
    if (field.name == key) return i;
    for (const std::string& alias : field.aliases) {
      if (alias == key) return i;
    }
  }
  return std::nullopt;
}

// The object under the cursor, by key. `ignored` is a key that belongs to someone else (the tag of
// a tagged enum).
Result<void> read_by_key(Cursor& in, const RecordTable& table, void* record,
                         const std::string* ignored) {
  KELM_TRY_VOID(enter(in, in.take()));
  std::vector<bool> seen(table.fields.size(), false);
  for (;;) {
    const Token& key = in.peek();
    if (key.kind == Tok::kError) return fail_token(in, key);
    if (key.kind != Tok::kKey) break;
    in.take();
    // The ignored key is treated as unknown even if the table has a field of that name, so a tag
    // never reaches the alternative's fields.
    const std::optional<std::size_t> index =
        ignored != nullptr && key.text == *ignored ? std::nullopt : find_field(table, key.text);
    if (!index) {
      // An unknown key's value is dropped, but an error token inside it still refuses the record.
      KELM_TRY_VOID(skip_value(in));
      continue;
    }
    const FieldEntry& field = table.fields[*index];
    if (seen[*index]) return fail_at(in, key.end, "duplicate field `" + field.name + "`");
    seen[*index] = true;
    const FieldScope scope(in, table, field);
    KELM_TRY_VOID(field.read(in, record));
  }
  const Token& close = in.take();
  --in.depth;
  // Names the first missing required field in table order, not input order. Absent optional and
  // defaulted fields are left as the record already had them.
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (!seen[i] && table.fields[i].presence == Presence::kRequired) {
      return missing_field(in, close, table.fields[i].name, table.expected);
    }
  }
  return ok();
}

// The array under the cursor, one element per field in table order. Only defaulted fields may be
// missing from its end; optional ones are given as null. A command argument's record is never an
// empty array: it names no field, so it cannot be what the caller meant, and reading it would put
// the defaults in place of what is stored ("[]" as the founder's preferences would reset them all).
Result<void> read_by_position(Cursor& in, const RecordTable& table, void* record) {
  KELM_TRY_VOID(enter(in, in.take()));
  std::size_t count = 0;
  for (;;) {
    const Token& t = in.peek();
    if (t.kind == Tok::kError) return fail_token(in, t);
    if (t.kind == Tok::kEndArray) break;
    if (count < table.fields.size()) {
      const FieldScope scope(in, table, table.fields[count]);
      KELM_TRY_VOID(table.fields[count].read(in, record));
    } else {
      // Surplus elements are read past and counted so that the refusal can give the true length:
      // five elements for two fields report 5.
      KELM_TRY_VOID(skip_value(in));
    }
    ++count;
  }
  const Token& close = in.take();
  --in.depth;
  if (count > table.fields.size()) return invalid_length(in, close, count, table);
  if (count == 0 && in.name_records && !table.fields.empty()) {
    return invalid_length(in, close, 0, table);
  }
  // The length reported is the index of the first field that may not be left out. For fields
  // required, defaulted, required, a one-element array passes index 1 and is refused with length
  // 2.
  for (std::size_t i = count; i < table.fields.size(); ++i) {
    if (table.fields[i].presence != Presence::kDefaulted) {
      return invalid_length(in, close, i, table);
    }
  }
  return ok();
}

}  // namespace

// Like the other scalar readers, peeks first and takes the token only on success, so a refusal
// leaves the cursor on the offending token and out unchanged.
Result<void> read_string(Cursor& in, std::string& out) {
  const Token& t = in.peek();
  if (t.kind != Tok::kString) return mismatch(in, t, "a string");
  out = t.text;
  in.take();
  return ok();
}

Result<void> read_bool(Cursor& in, bool& out) {
  const Token& t = in.peek();
  if (t.kind != Tok::kBool) return mismatch(in, t, "a boolean");
  out = t.boolean;
  in.take();
  return ok();
}

Result<void> read_signed(Cursor& in, std::int64_t& out, std::int64_t lowest, std::int64_t highest,
                         std::string_view name) {
  const Token& t = in.peek();
  if (t.kind == Tok::kSigned) {
    if (t.signed_value < lowest || t.signed_value > highest) return invalid_integer(in, t, name);
    out = t.signed_value;
  } else if (t.kind == Tok::kUnsigned) {
    // Compared as unsigned, before the cast: a value above the signed 64-bit range would otherwise
    // turn negative. This relies on highest being non-negative. No lower check is made, which is
    // right as long as lowest is not above zero.
    if (t.unsigned_value > static_cast<std::uint64_t>(highest)) {
      return invalid_integer(in, t, name);
    }
    out = static_cast<std::int64_t>(t.unsigned_value);
  } else {
    return mismatch(in, t, name);
  }
  in.take();
  return ok();
}

Result<void> read_unsigned(Cursor& in, std::uint64_t& out, std::uint64_t highest,
                           std::string_view name) {
  const Token& t = in.peek();
  if (t.kind == Tok::kSigned) {
    // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass a
    // 64-bit limit.
    if (t.signed_value < 0 || static_cast<std::uint64_t>(t.signed_value) > highest) {
      return invalid_integer(in, t, name);
    }
    out = static_cast<std::uint64_t>(t.signed_value);
  } else if (t.kind == Tok::kUnsigned) {
    if (t.unsigned_value > highest) return invalid_integer(in, t, name);
    out = t.unsigned_value;
  } else {
    return mismatch(in, t, name);
  }
  in.take();
  return ok();
}

// Integers are accepted too, but above 2^53 they may round: 9007199254740993 is stored as
// 9007199254740992.
Result<void> read_double(Cursor& in, double& out) {
  const Token& t = in.peek();
  switch (t.kind) {
    case Tok::kSigned:
      out = static_cast<double>(t.signed_value);
      break;
    case Tok::kUnsigned:
      out = static_cast<double>(t.unsigned_value);
      break;
    case Tok::kFloat:
      out = t.float_value;
      break;
    default:
      return mismatch(in, t, "a number");
  }
  in.take();
  return ok();
}

bool skip_null(Cursor& in) {
  if (in.peek().kind != Tok::kNull) return false;
  in.take();
  return true;
}

// Each call of element must consume one whole value, or the loop would not advance. Elements read
// before a failure stay in the sequence.
Result<void> read_sequence(Cursor& in, void* sequence, ReadFn element) {
  const Token& open = in.peek();
  if (open.kind != Tok::kBeginArray) return mismatch(in, open, "a sequence");
  KELM_TRY_VOID(enter(in, in.take()));
  for (;;) {
    const Token& t = in.peek();
    if (t.kind == Tok::kError) return fail_token(in, t);
    if (t.kind == Tok::kEndArray) break;
    KELM_TRY_VOID(element(in, sequence));
  }
  in.take();
  --in.depth;
  return ok();
}

Result<void> read_record(Cursor& in, const RecordTable& table, void* record) {
  const Token& t = in.peek();
  if (t.kind == Tok::kBeginObject) return read_by_key(in, table, record, nullptr);
  if (t.kind == Tok::kBeginArray) return read_by_position(in, table, record);
  return mismatch(in, t, table.expected);
}

// Reads the object twice: first to find the tag, then to fill the alternative. For
// {"port":1,"kind":"x"} with tag kind, the first pass skips port and picks the variant, and the
// second reads port and ignores kind.
Result<void> read_tagged(Cursor& in, const TaggedTable& table, void* record) {
  const Token& open = in.peek();
  if (open.kind != Tok::kBeginObject) return mismatch(in, open, table.expected);
  const std::size_t start = in.pos;
  const int depth = in.depth;

  // The tag may stand anywhere, so the object is read through once to find it.
  in.take();
  std::optional<std::size_t> variant;
  for (;;) {
    const Token& key = in.peek();
    if (key.kind == Tok::kError) return fail_token(in, key);
    if (key.kind != Tok::kKey) break;
    in.take();
    if (key.text != table.tag) {
      KELM_TRY_VOID(skip_value(in));
      continue;
    }
    // Has to be caught in this pass, because the second one skips the tag key without tracking it.
    if (variant) return fail_at(in, key.end, "duplicate field `" + table.tag + "`");
    const Token& name = in.peek();
    if (name.kind != Tok::kString) return mismatch(in, name, "a string");
    variant = find_name(table.names, name.text);
    if (!variant) return unknown_variant(in, name, table.names);
    in.take();
  }
  const Token& close = in.peek();
  if (!variant) return missing_field(in, close, table.tag, table.expected);

  // Back to the opening brace, since read_by_key expects to take it itself.
  in.pos = start;
  in.depth = depth;
  // The alternative is constructed before its fields are read, so its own defaults stand for
  // absent keys. Whatever the variant held before is replaced even if the read then fails.
  void* alternative = table.emplace(record, *variant);
  const RecordTable* fields = table.alternatives[*variant]();
  Result<void> read =
      fields != nullptr ? read_by_key(in, *fields, alternative, &table.tag) : skip_value(in);
  if (!read) {
    // The object was read whole before its variant was, so that is where reading stopped.
    in.error_offset = close.end;
    return read;
  }
  return ok();
}

// Sets index only once the whole form has been accepted. Both {} and an object with a second key
// are refused as not having a single key, and {"a":1} because the value must be null.
Result<void> read_unit_variant(Cursor& in, const EnumTable& table, std::size_t& index) {
  const Token& t = in.peek();
  if (t.kind == Tok::kString) {
    const std::optional<std::size_t> found_index = find_name(table.names, t.text);
    if (!found_index) return unknown_variant(in, t, table.names);
    index = *found_index;
    in.take();
    return ok();
  }
  if (t.kind != Tok::kBeginObject) return mismatch(in, t, table.expected);
  // The one-key form {"name": null}.
  in.take();
  const Token& key = in.peek();
  if (key.kind == Tok::kError) return fail_token(in, key);
  if (key.kind != Tok::kKey) {
    return fail_at(in, key.end, "invalid value: map, expected an object with a single key");
  }
  in.take();
  const std::optional<std::size_t> found_index = find_name(table.names, key.text);
  if (!found_index) return unknown_variant(in, key, table.names);
  const Token& value = in.peek();
  if (value.kind != Tok::kNull) return mismatch(in, value, "null");
  in.take();
  const Token& close = in.peek();
  if (close.kind == Tok::kError) return fail_token(in, close);
  if (close.kind != Tok::kEndObject) {
    return fail_at(in, close.end, "invalid value: map, expected an object with a single key");
  }
  in.take();
  index = *found_index;
  return ok();
}

// Lets read_untagged report a syntax error as itself before trying alternatives, whose own
// refusals are discarded. Only success rewinds; on an error the cursor stays where the scan
// stopped.
Result<Span> scan_value(Cursor& in) {
  Span span{.begin = in.pos, .depth = in.depth};
  KELM_TRY_VOID(skip_value(in));
  span.end = in.pos;
  rewind(in, span);
  return span;
}

// Depth is restored along with the position because a failed read returns before its closing
// decrement.
void rewind(Cursor& in, const Span& span) {
  in.pos = span.begin;
  in.depth = span.depth;
}

// The refusal points at the end of the value's last token: for tokens 4 to 8, span.end is 9 and
// token 8 is used. A span holds at least one token, so the subtraction cannot go below its begin.
Result<void> no_variant_matched(Cursor& in, const Span& span, std::string_view expected) {
  in.pos = span.end;
  in.depth = span.depth;
  return fail_at(in, in.token(span.end - 1).end,
                 "data did not match any variant of " + std::string(expected));
}

Result<void> read_text(std::string_view text, ReadFn root, void* out) {
  const Tape tape = tape_from_text(text);
  Cursor in(tape);
  Result<void> read = read_root(in, root, out);
  if (read) return ok();
  // The byte offset becomes a line and column here, where the text is still at hand.
  return fail(in_context("", read.error(), at_line_column(text, in.error_offset)));
}

Result<void> read_value(const nlohmann::json& value, ReadFn root, void* out) {
  const Tape tape = tape_from_value(value);
  Cursor in(tape);
  return read_root(in, root, out);
}

Result<void> read_argument(const nlohmann::json& value, ReadFn root, void* out) {
  const Tape tape = tape_from_value(value);
  Cursor in(tape);
  // Besides adding record and field names to refusals, this makes read_by_position refuse an empty
  // array for a record that has fields.
  in.name_records = true;
  return read_root(in, root, out);
}

// The field's reader casts record back to the type its table was built for, so the two must belong
// together.
Result<void> read_field(const nlohmann::json& value, const FieldEntry& field, void* record) {
  const Tape tape = tape_from_value(value);
  Cursor in(tape);
  in.name_records = true;
  KELM_TRY_VOID(field.read(in, record));
  const Token& rest = in.peek();
  if (rest.kind == Tok::kError) return fail_token(in, rest);
  return ok();
}

// A field without a type function becomes unknown, and no fields at all give "{\n}".
std::string ts_interface(TsTypes& types, const std::vector<TsField>& fields) {
  std::string text = "{\n";
  for (const auto& field : fields) {
    text += "  " + ts_key(field.key) + (field.may_be_absent ? "?: " : ": ") +
            (field.ts ? field.ts(types) : std::string("unknown")) + ";\n";
  }
  return text + "}";
}

// Prefixes match only at the start, so "untagged enum Attendee" is not caught by "enum " and gives
// "Attendee". A text with none of them comes back whole.
std::string ts_record_name(std::string_view expected) {
  for (std::string_view prefix : {"struct ", "enum ", "untagged enum "}) {
    if (expected.starts_with(prefix)) return std::string(expected.substr(prefix.size()));
  }
  return std::string(expected);
}

}  // namespace kelm::json_detail
