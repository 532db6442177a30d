#pragma once
// The strict reader of every record that comes from outside: service reply bodies, command
// arguments, JSON kept in the database. A record declares its keys once, with `json_shape`; reading
// gives the whole record or the sentence that says what did not fit, followed by " at line L
// column C" when bytes were read. Nothing is half read.
//
// A record type T is readable when a function `json_shape(const T*)` is declared beside it (found
// by argument-dependent lookup) that returns one of the shapes below, built once:
//
//   const kelm::JsonRecord<Window>& json_shape(const Window*) {
//     static const auto shape = kelm::JsonRecord<Window>("struct Window")
//                                   .field("from", &Window::from)
//                                   .field("to", &Window::to);
//     return shape;
//   }
//
// A record that is also written under the same keys declares `json_fields` instead (json_writer.h),
// which gives both shapes from one list of fields.
//
// Field types: std::string, bool, the integer types (width checked), double, nlohmann::json (any
// value, carried as it came), std::optional<X>, std::vector<X> and every type with a json_shape
// or json_fields.
// Presence follows the type: a std::optional member may be absent or null (none); any other member
// is required unless declared `defaulted`, in which case an absent key keeps the value the
// record's own default constructor gave it. Null is refused wherever the type does not take it.
// Shapes are built on first use and only read afterwards, so any thread may read records.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/enum_values.h"
#include "core/result.h"
#include "core/ts_types.h"

namespace kelm {

// The writing shapes of core/json_writer.h, named here so that a record's header can declare them
// without the weight of the writer.
template <class T>
class JsonOut;
template <class T>
class JsonFields;
template <class T>
class JsonUntaggedFields;
template <class T>
class JsonTaggedFields;

// The machinery behind the shapes below; record code never names it.
namespace json_detail {

// Where reading stands; defined in json_tape.h.
class Cursor;

enum class Presence : std::uint8_t { kRequired, kOptional, kDefaulted };

struct FieldEntry {
  std::string name;
  std::vector<std::string> aliases;
  Presence presence = Presence::kRequired;
  std::function<Result<void>(Cursor&, void* record)> read;
  TsTypeOf ts = nullptr;  // the field's TypeScript type
};

struct RecordTable {
  std::string expected;
  std::vector<FieldEntry> fields;
};

struct TaggedTable {
  std::string expected;
  std::string tag;
  std::vector<std::string> names;
  // Per alternative: its fields, or null for an alternative without fields.
  std::vector<const RecordTable* (*)()> alternatives;
  // Makes alternative `index` the record's value and answers its address.
  std::function<void*(void* record, std::size_t index)> emplace;
};

struct EnumTable {
  std::string expected;
  std::vector<std::string> names;
};

// A value under the cursor, from its first token to just past its last.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  int depth = 0;
};

using ReadFn = Result<void> (*)(Cursor&, void* target);

Result<void> read_string(Cursor& in, std::string& out);
Result<void> read_bool(Cursor& in, bool& out);
Result<void> read_signed(Cursor& in, std::int64_t& out, std::int64_t lowest, std::int64_t highest,
                         std::string_view name);
Result<void> read_unsigned(Cursor& in, std::uint64_t& out, std::uint64_t highest,
                           std::string_view name);
Result<void> read_double(Cursor& in, double& out);
Result<void> read_raw(Cursor& in, nlohmann::json& out);
// Consumes a null and answers true when one stands under the cursor.
bool skip_null(Cursor& in);
// Reads an array, calling `element` once per element with `sequence`.
Result<void> read_sequence(Cursor& in, void* sequence, ReadFn element);
Result<void> read_record(Cursor& in, const RecordTable& table, void* record);
Result<void> read_tagged(Cursor& in, const TaggedTable& table, void* record);
Result<void> read_unit_variant(Cursor& in, const EnumTable& table, std::size_t& index);
// Checks that the whole value under the cursor is well formed and leaves the cursor where it was.
Result<Span> scan_value(Cursor& in);
void rewind(Cursor& in, const Span& span);
Result<void> no_variant_matched(Cursor& in, const Span& span, std::string_view expected);

Result<void> read_text(std::string_view text, ReadFn root, void* out);
Result<void> read_value(const nlohmann::json& value, ReadFn root, void* out);
// As read_value, for a command argument: refusals inside its records name them.
Result<void> read_argument(const nlohmann::json& value, ReadFn root, void* out);
// Reads one command argument, already parsed, into the field of `record` that `field` describes;
// refusals inside its records name them.
Result<void> read_field(const nlohmann::json& value, const FieldEntry& field, void* record);

// The reading shape of a record: its json_shape, or the reading half of its json_fields.
template <class T>
const auto& reading_shape() {
  if constexpr (requires { json_shape(static_cast<const T*>(nullptr)); }) {
    return json_shape(static_cast<const T*>(nullptr));
  } else {
    return json_fields(static_cast<const T*>(nullptr)).record();
  }
}

template <class T, class = void>
struct Reader {
  static Result<void> read(Cursor& in, T& out) { return reading_shape<T>().read(in, out); }
};

template <>
struct Reader<std::string> {
  static Result<void> read(Cursor& in, std::string& out) { return read_string(in, out); }
};

template <>
struct Reader<bool> {
  static Result<void> read(Cursor& in, bool& out) { return read_bool(in, out); }
};

template <>
struct Reader<double> {
  static Result<void> read(Cursor& in, double& out) { return read_double(in, out); }
};

template <>
struct Reader<nlohmann::json> {
  static Result<void> read(Cursor& in, nlohmann::json& out) { return read_raw(in, out); }
};

}  // namespace json_detail

// A count read as a machine word is: any unsigned 64-bit number.
struct Usize {
  std::uint64_t value = 0;
};

namespace json_detail {

// What a refusal says an integer field expected: its range as JSON numbers. Signed 32- and 64-bit
// fields keep the names "i32" and "i64", which the account service's task records are refused
// with and their callers compare.
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "an integer from -128 to 127" : "an integer from 0 to 255";
    case 2:
      return kSigned ? "an integer from -32768 to 32767" : "an integer from 0 to 65535";
    case 4:
      return kSigned ? "i32" : "an integer from 0 to 4294967295";
    default:
      return kSigned ? "i64" : "an integer from 0 to 18446744073709551615";
  }
}

template <>
struct Reader<Usize> {
  static Result<void> read(Cursor& in, Usize& out) {
    return read_unsigned(in, out.value, std::numeric_limits<std::uint64_t>::max(),
                         integer_name<std::uint64_t>());
  }
};

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<void> read(Cursor& in, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t value = 0;
      KELM_TRY_VOID(read_signed(in, value, std::numeric_limits<T>::min(),
                                std::numeric_limits<T>::max(), integer_name<T>()));
      out = static_cast<T>(value);
    } else {
      std::uint64_t value = 0;
      KELM_TRY_VOID(read_unsigned(in, value, std::numeric_limits<T>::max(), integer_name<T>()));
      out = static_cast<T>(value);
    }
    return ok();
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<void> read(Cursor& in, std::optional<T>& out) {
    if (skip_null(in)) {
      out.reset();
      return ok();
    }
    T value{};
    KELM_TRY_VOID(Reader<T>::read(in, value));
    out = std::move(value);
    return ok();
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<void> read(Cursor& in, std::vector<T>& out) {
    out.clear();
    return read_sequence(in, &out, [](Cursor& cursor, void* sequence) -> Result<void> {
      auto& items = *static_cast<std::vector<T>*>(sequence);
      items.emplace_back();
      return Reader<T>::read(cursor, items.back());
    });
  }
};

// The root reader of a whole input that is read as a T.
template <class T>
Result<void> read_as(Cursor& in, void* target) {
  return Reader<T>::read(in, *static_cast<T*>(target));
}

template <class M>
constexpr bool kIsOptional = false;
template <class M>
constexpr bool kIsOptional<std::optional<M>> = true;


// An enumeration written by its to_string, as the union of its names declared under its own
// name: export type BallInCourt = "me" | "them" | "shared";
template <class E>
std::string ts_enum(TsTypes& types) {
  static constexpr auto kValues = enum_values<E>();
  return types.named(enum_type_name<E>(), &kValues, [](TsTypes&) {
    std::string text;
    for (const E value : kValues) text += (text.empty() ? "" : " | ") + ts_quoted(to_string(value));
    return text.empty() ? std::string("never") : text;
  });
}

// The TypeScript type of a C++ type, for the page's generated declarations: records by their
// writing shape (json_out, or that of json_fields), or by their reading shape (json_shape) when
// nothing writes them by hand; enumerations by their names; "unknown" for what no shape describes.
template <class T>
struct TsOf {
  static std::string name(TsTypes& types) {
    if constexpr (requires { json_out(static_cast<const T*>(nullptr)); }) {
      return json_out(static_cast<const T*>(nullptr)).ts_name(types);
    } else if constexpr (requires { json_fields(static_cast<const T*>(nullptr)); }) {
      return json_fields(static_cast<const T*>(nullptr)).out().ts_name(types);
    } else if constexpr (requires(const T& value) { to_json(value); }) {
      // Written by hand: what it writes is not declared anywhere.
      return "unknown";
    } else if constexpr (requires { json_shape(static_cast<const T*>(nullptr)); }) {
      return json_shape(static_cast<const T*>(nullptr)).ts_name(types);
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_enum_v<T>) {
      return ts_enum<T>(types);
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return "null";
    } else {
      return "unknown";
    }
  }
};
template <>
struct TsOf<std::string> {
  static std::string name(TsTypes&) { return "string"; }
};
template <class T>
struct TsOf<std::optional<T>> {
  static std::string name(TsTypes& types) {
    std::string inner = TsOf<T>::name(types);
    return inner.ends_with(" | null") ? inner : inner + " | null";
  }
};
template <class T>
struct TsOf<std::vector<T>> {
  static std::string name(TsTypes& types) { return ts_array_of(TsOf<T>::name(types)); }
};
template <>
struct TsOf<Usize> {
  static std::string name(TsTypes&) { return "number"; }
};

// The interface text of a record's fields: "{\n  key: type;\n  other?: type;\n}".
struct TsField {
  std::string key;
  bool may_be_absent = false;
  TsTypeOf ts = nullptr;
};
std::string ts_interface(TsTypes& types, const std::vector<TsField>& fields);
// "struct TaskPatch" -> "TaskPatch".
std::string ts_record_name(std::string_view expected);

template <class A>
const RecordTable* alternative_table() {
  if constexpr (std::is_empty_v<A>) {
    return nullptr;
  } else {
    return &reading_shape<A>().table();
  }
}

template <class V, std::size_t... I>
void* emplace_alternative(V& value, std::size_t index, std::index_sequence<I...>) {
  void* out = nullptr;
  static_cast<void>(((index == I ? (out = &value.template emplace<I>(), true) : false) || ...));
  return out;
}

template <std::size_t I, class V>
bool try_alternative(Cursor& in, V& out, const Span& span) {
  rewind(in, span);
  std::variant_alternative_t<I, V> value{};
  if (!Reader<std::variant_alternative_t<I, V>>::read(in, value)) return false;
  out.template emplace<I>(std::move(value));
  return true;
}

template <class V, std::size_t... I>
Result<void> read_untagged(Cursor& in, V& out, std::string_view expected,
                           std::index_sequence<I...>) {
  KELM_TRY(const Span span, scan_value(in));
  if ((try_alternative<I>(in, out, span) || ...)) return ok();
  return no_variant_matched(in, span, expected);
}

}  // namespace json_detail

// How one field of a record is read, beyond its name and type.
struct JsonFieldOptions {
  // An absent key keeps the record's default value. By position, the element may be missing from
  // the end of the array (a command argument's array still holds one element at least).
  bool defaulted = false;
  // Further keys read into the same field. They count as the field's own key: a record that holds
  // two of them is refused as a duplicate of the field's name.
  std::vector<std::string_view> aliases = {};
};

// A record read from a JSON object by key (keys it does not name are read past and dropped; a key
// of the table given twice is refused) or from a JSON array by position, in field order. `expected`
// names the record in messages ("struct TaskListItem").
template <class T>
class JsonRecord {
 public:
  explicit JsonRecord(std::string expected) { table_.expected = std::move(expected); }

  template <class M>
  JsonRecord&& field(std::string_view name, M T::*member, JsonFieldOptions options = {}) && {
    add<M>(name, options, [member](json_detail::Cursor& in, void* record) {
      return json_detail::Reader<M>::read(in, static_cast<T*>(record)->*member);
    });
    return std::move(*this);
  }

  // A field whose value the record keeps in another form: `set(record, value)` stores the M read.
  template <class M, class Set>
  JsonRecord&& setter(std::string_view name, Set set, JsonFieldOptions options = {}) && {
    add<M>(name, options, [set](json_detail::Cursor& in, void* record) -> Result<void> {
      M value{};
      KELM_TRY_VOID(json_detail::Reader<M>::read(in, value));
      set(*static_cast<T*>(record), std::move(value));
      return ok();
    });
    return std::move(*this);
  }

  // Every key of the member's own record, read at this level into the member, as if its fields
  // were the record's own.
  template <class M>
  JsonRecord&& flattened(M T::*member) && {
    for (const json_detail::FieldEntry& inner : json_detail::reading_shape<M>().table().fields) {
      json_detail::FieldEntry entry = inner;
      entry.read = [member, read = inner.read](json_detail::Cursor& in, void* record) {
        return read(in, &(static_cast<T*>(record)->*member));
      };
      table_.fields.push_back(std::move(entry));
    }
    return std::move(*this);
  }

  Result<void> read(json_detail::Cursor& in, T& out) const {
    return json_detail::read_record(in, table_, &out);
  }
  const json_detail::RecordTable& table() const { return table_; }

  // The record's TypeScript interface, named after `expected`; optional and defaulted keys may be
  // left out.
  std::string ts_name(TsTypes& types) const {
    return types.named(json_detail::ts_record_name(table_.expected), &table_, [this](TsTypes& t) {
      std::vector<json_detail::TsField> fields;
      for (const auto& field : table_.fields) {
        fields.push_back({field.name, field.presence != json_detail::Presence::kRequired, field.ts});
      }
      return json_detail::ts_interface(t, fields);
    });
  }

 private:
  template <class M, class Read>
  void add(std::string_view name, const JsonFieldOptions& options, Read read) {
    json_detail::FieldEntry entry;
    entry.name = name;
    entry.aliases.assign(options.aliases.begin(), options.aliases.end());
    entry.presence = options.defaulted             ? json_detail::Presence::kDefaulted
                     : json_detail::kIsOptional<M> ? json_detail::Presence::kOptional
                                                   : json_detail::Presence::kRequired;
    entry.read = std::move(read);
    entry.ts = &json_detail::TsOf<M>::name;
    table_.fields.push_back(std::move(entry));
  }

  json_detail::RecordTable table_;
};

// An enumeration without data, read from its name as a JSON string (or from the one-key object
// {"name": null}). `names` are in enumerator order, from 0; a name is matched exactly.
template <class E>
class JsonEnum {
 public:
  JsonEnum(std::string expected, std::initializer_list<std::string_view> names) {
    table_.expected = std::move(expected);
    table_.names.assign(names.begin(), names.end());
  }

  Result<void> read(json_detail::Cursor& in, E& out) const {
    std::size_t index = 0;
    KELM_TRY_VOID(json_detail::read_unit_variant(in, table_, index));
    out = static_cast<E>(index);
    return ok();
  }

  // The union of the names: "a" | "b".
  std::string ts_name(TsTypes& types) const {
    return types.named(json_detail::ts_record_name(table_.expected), &table_, [this](TsTypes&) {
      std::string text;
      for (const auto& name : table_.names) text += (text.empty() ? "" : " | ") + ts_quoted(name);
      return text.empty() ? std::string("never") : text;
    });
  }

 private:
  json_detail::EnumTable table_;
};

// A record whose variant is named by a tag key that may stand anywhere in its object ("kind":
// "agent"). `names` give the tag text of each alternative of the variant, in order. Each
// alternative is a record with its own json_shape, or an empty struct that reads nothing; the tag
// key itself is not one of its fields.
template <class T>
class JsonTaggedEnum {
 public:
  template <class... A>
  JsonTaggedEnum(std::string expected, std::string tag, std::variant<A...> T::*member,
                 std::initializer_list<std::string_view> names) {
    assert(names.size() == sizeof...(A));
    table_.expected = std::move(expected);
    table_.tag = std::move(tag);
    table_.names.assign(names.begin(), names.end());
    table_.alternatives = {&json_detail::alternative_table<A>...};
    table_.emplace = [member](void* record, std::size_t index) -> void* {
      return json_detail::emplace_alternative(static_cast<T*>(record)->*member, index,
                                              std::index_sequence_for<A...>{});
    };
  }

  Result<void> read(json_detail::Cursor& in, T& out) const {
    return json_detail::read_tagged(in, table_, &out);
  }
  std::string ts_name(TsTypes&) const { return "unknown"; }

 private:
  json_detail::TaggedTable table_;
};

// A value told apart by its form alone: the alternatives of the variant are tried in order and the
// first that reads whole wins. When none does, the message is "data did not match any variant of "
// and `expected` ("untagged enum Attendee").
template <class T>
class JsonUntaggedEnum {
 public:
  template <class... A>
  JsonUntaggedEnum(std::string expected, std::variant<A...> T::*member) {
    read_ = [member, expected = std::move(expected)](json_detail::Cursor& in, T& out) {
      return json_detail::read_untagged(in, out.*member, expected, std::index_sequence_for<A...>{});
    };
  }

  Result<void> read(json_detail::Cursor& in, T& out) const { return read_(in, out); }
  std::string ts_name(TsTypes&) const { return "unknown"; }

 private:
  std::function<Result<void>(json_detail::Cursor&, T&)> read_;
};

// Reads one whole JSON text (a reply body, a stored column, a line of a stream): one value with
// nothing around it but spaces, tabs, carriage returns and line feeds. Messages end with
// " at line L column C" (lines from 1, columns in bytes); nesting deeper than kJsonDepthLimit is
// refused with ErrorKind::kTooDeep.
template <class T>
Result<T> read_json_text(std::string_view text) {
  T out{};
  KELM_TRY_VOID(json_detail::read_text(text, &json_detail::read_as<T>, &out));
  return out;
}

// Reads one whole JSON text from outside (a page call, a line of the driver) into a value: nesting
// deeper than the reader's limit and a key given twice in one object are refused, as every record
// read is. Messages end with " at line L column C"; too deep a nesting is ErrorKind::kTooDeep.
Result<nlohmann::json> read_json_document(std::string_view text);

// A name from outside (a key, a variant, a command) between backticks, as messages quote it: a
// long one is cut after a bounded prefix and its length given ("`abc…` (10485760 bytes)").
std::string backticked(std::string_view text);

// A value as "invalid type" messages name what was found: `integer `5``, `string "x"`, `map`,
// `sequence`, `null`... For refusals of command arguments that are read by hand.
std::string describe_json_value(const nlohmann::json& value);

// The refusal of a command argument: invalid args `NAME` for command `CMD`: REASON.
std::string invalid_args(std::string_view command, std::string_view argument, std::string_view reason);

// Reads a value that was already parsed (a stored value, or an argument whose refusals keep the
// bare words). Its duplicate keys are already gone; messages carry no position.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  T out{};
  KELM_TRY_VOID(json_detail::read_value(value, &json_detail::read_as<T>, &out));
  return out;
}

// Reads a command argument that its body reads by hand, as the command layer reads the others: a
// refusal inside one of its records names the record, and the field where reading stopped
// ("missing field `host` of struct ImapServerInput", "invalid value: integer `70000` for field
// `port` of struct ImapServerInput, expected ...").
template <class T>
Result<T> read_json_argument(const nlohmann::json& value) {
  T out{};
  KELM_TRY_VOID(json_detail::read_argument(value, &json_detail::read_as<T>, &out));
  return out;
}

}  // namespace kelm
