#pragma once
// The writing side of records sent to the page: a record declares its keys once, with `json_out`,
// and is written with every key in the declared order (absent values as null). The same shape
// gives the record's TypeScript interface for the page's generated declarations.
//
//   const kelm::JsonOut<MailAccount>& json_out(const MailAccount*) {
//     static const auto shape = kelm::JsonOut<MailAccount>("MailAccount")
//                                   .field("id", &MailAccount::id)
//                                   .field("lastSync", &MailAccount::last_sync);
//     return shape;
//   }
//
// Values: std::string, bool, numbers (a number that is not finite as null), nlohmann JSON (written
// as it is, typed "unknown"), std::optional (null when absent), std::vector, std::pair (a
// two-element array), std::map with text keys (an object in key order), enumerations with a
// `to_string` (their name), records with a json_out, and records with a hand-written
// `to_json(const T&)` (typed "unknown").
// Declare json_out in the record's header: a file that sees only a to_json (defined as write_json)
// would write the record through it and never reach the shape.
//
// A record that is both written and read under the same keys (agents, task runs, stored chain
// state) declares its fields once, with `json_fields`, and gets its writing shape and its strict
// reading shape (core/json_reader.h) from that one list:
//
//   const kelm::JsonFields<ChainState>& json_fields(const ChainState*) {
//     static const auto fields = kelm::JsonFields<ChainState>("ChainState")
//                                    .field("taskId", &ChainState::task_id)
//                                    .field("attempts", &ChainState::attempts);
//     return fields;
//   }
//
// A record in JSON may hold another record's keys beside its own (`flattened`), and a record that
// holds a std::variant is written as the alternative it holds: by its form alone
// (JsonUntaggedFields) or with a tag key that names it (JsonTaggedFields).

#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/ts_types.h"

namespace kelm {

template <class T>
nlohmann::ordered_json write_json(const T& value);

namespace json_detail {

template <class T>
struct Writer {
  static nlohmann::ordered_json write(const T& value) {
    if constexpr (requires { json_out(static_cast<const T*>(nullptr)); }) {
      return json_out(static_cast<const T*>(nullptr)).write(value);
    } else if constexpr (requires { json_fields(static_cast<const T*>(nullptr)); }) {
      return json_fields(static_cast<const T*>(nullptr)).out().write(value);
    } else if constexpr (std::is_enum_v<T>) {
      return nlohmann::ordered_json(std::string(to_string(value)));
    } else if constexpr (std::is_floating_point_v<T>) {
      // JSON has no form for a number that is not finite.
      return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                         std::is_same_v<T, nlohmann::ordered_json> ||
                         std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
      return nlohmann::ordered_json(value);
    } else {
      return to_json(value);
    }
  }
};

template <class T>
struct Writer<std::optional<T>> {
  static nlohmann::ordered_json write(const std::optional<T>& value) {
    return value ? Writer<T>::write(*value) : nlohmann::ordered_json(nullptr);
  }
};

template <class T>
struct Writer<std::vector<T>> {
  static nlohmann::ordered_json write(const std::vector<T>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values) out.push_back(Writer<T>::write(value));
    return out;
  }
};

template <class A, class B>
struct Writer<std::pair<A, B>> {
  static nlohmann::ordered_json write(const std::pair<A, B>& pair) {
    auto out = nlohmann::ordered_json::array();
    out.push_back(Writer<A>::write(pair.first));
    out.push_back(Writer<B>::write(pair.second));
    return out;
  }
};

template <class V, class Less>
struct Writer<std::map<std::string, V, Less>> {
  static nlohmann::ordered_json write(const std::map<std::string, V, Less>& values) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) out[key] = Writer<V>::write(value);
    return out;
  }
};

template <class A, class B>
struct TsOf<std::pair<A, B>> {
  static std::string name(TsTypes& types) {
    return "[" + TsOf<A>::name(types) + ", " + TsOf<B>::name(types) + "]";
  }
};

template <class V, class Less>
struct TsOf<std::map<std::string, V, Less>> {
  static std::string name(TsTypes& types) { return "Record<string, " + TsOf<V>::name(types) + ">"; }
};

// The writing shape of a record: its json_out, or the writing half of its json_fields.
template <class T>
const auto& writing_shape() {
  if constexpr (requires { json_out(static_cast<const T*>(nullptr)); }) {
    return json_out(static_cast<const T*>(nullptr));
  } else {
    return json_fields(static_cast<const T*>(nullptr)).out();
  }
}

}  // namespace json_detail

// How one field is written, beyond its key.
struct JsonOutOptions {
  // An absent optional leaves the key out instead of writing null.
  bool omit_absent = false;
};

// The options of a key that is left out while its optional is absent.
inline constexpr JsonOutOptions kOmitAbsent{.omit_absent = true};

template <class T>
class JsonOut {
 public:
  explicit JsonOut(std::string name) : name_(std::move(name)) {}

  template <class M>
  JsonOut&& field(std::string_view key, M T::*member, JsonOutOptions options = {}) && {
    Field field{std::string(key),
                [member](const T& record) { return json_detail::Writer<M>::write(record.*member); },
                &json_detail::TsOf<M>::name, {}};
    if constexpr (json_detail::kIsOptional<M>) {
      if (options.omit_absent) field.present = [member](const T& record) { return (record.*member).has_value(); };
    }
    fields_.push_back(std::move(field));
    return std::move(*this);
  }

  // A value the record keeps in another form: `get(record)` gives the M to write.
  template <class M, class Get>
  JsonOut&& computed(std::string_view key, Get get, JsonOutOptions options = {}) && {
    Field field{std::string(key),
                [get](const T& record) { return json_detail::Writer<M>::write(get(record)); },
                &json_detail::TsOf<M>::name,
                {}};
    if constexpr (json_detail::kIsOptional<M>) {
      if (options.omit_absent)
        field.present = [get](const T& record) { return get(record).has_value(); };
    }
    fields_.push_back(std::move(field));
    return std::move(*this);
  }

  // Every key of the member's own record, written at this level from the member.
  template <class M>
  JsonOut&& flattened(M T::*member) && {
    for (const auto& inner : json_detail::writing_shape<M>().fields_) {
      Field field{inner.key,
                  [member, write = inner.write](const T& record) { return write(record.*member); },
                  inner.ts,
                  {}};
      if (inner.present) {
        field.present = [member, present = inner.present](const T& record) {
          return present(record.*member);
        };
      }
      fields_.push_back(std::move(field));
    }
    return std::move(*this);
  }

  nlohmann::ordered_json write(const T& record) const {
    auto out = nlohmann::ordered_json::object();
    for (const auto& field : fields_) {
      if (!field.present || field.present(record)) out[field.key] = field.write(record);
    }
    return out;
  }

  std::string ts_name(TsTypes& types) const {
    return types.named(name_, this,
                       [this](TsTypes& t) { return json_detail::ts_interface(t, ts_fields()); });
  }

  // The keys as the record's TypeScript interface lists them.
  std::vector<json_detail::TsField> ts_fields() const {
    std::vector<json_detail::TsField> fields;
    for (const auto& field : fields_)
      fields.push_back({field.key, field.present != nullptr, field.ts});
    return fields;
  }

 private:
  template <class>
  friend class JsonOut;

  struct Field {
    std::string key;
    std::function<nlohmann::ordered_json(const T&)> write;
    TsTypeOf ts = nullptr;
    std::function<bool(const T&)> present;  // set for a key left out when absent
  };
  std::string name_;
  std::vector<Field> fields_;
};

// The one field list of a record that is written and read alike: each entry goes to both the
// writing shape (named `name`) and the reading shape (named "struct " + name in refusals).
template <class T>
class JsonFields {
 public:
  explicit JsonFields(const std::string& name) : out_(name), record_("struct " + name) {}
  // A record whose refusals name it otherwise than its TypeScript name does.
  JsonFields(const std::string& name, std::string expected)
      : out_(name), record_(std::move(expected)) {}

  template <class M>
  JsonFields&& field(std::string_view key, M T::*member, JsonFieldOptions read = {},
                     JsonOutOptions write = {}) && {
    static_cast<void>(std::move(out_).field(key, member, write));
    static_cast<void>(std::move(record_).field(key, member, std::move(read)));
    return std::move(*this);
  }

  // Every key of the member's own record, at this level (see JsonOut and JsonRecord).
  template <class M>
  JsonFields&& flattened(M T::*member) && {
    static_cast<void>(std::move(out_).flattened(member));
    static_cast<void>(std::move(record_).flattened(member));
    return std::move(*this);
  }

  // A value the record keeps in another form: written as the Out that `get(record)` gives, read
  // as an In that `set(record, value)` stores (which may refuse what the writer never writes).
  template <class Out, class In, class Get, class Set>
  JsonFields&& converted(std::string_view key, Get get, Set set, JsonOutOptions write = {}) && {
    static_cast<void>(std::move(out_).template computed<Out>(key, std::move(get), write));
    static_cast<void>(std::move(record_).template setter<In>(key, std::move(set)));
    return std::move(*this);
  }

  const JsonOut<T>& out() const { return out_; }
  const JsonRecord<T>& record() const { return record_; }

 private:
  JsonOut<T> out_;
  JsonRecord<T> record_;
};

// The writing side of a record that holds a std::variant: the alternative it holds, as that
// alternative is written, or with a tag key first (the alternative's own keys after it; none for
// an empty struct). Its TypeScript type is the union of the alternatives.
template <class T>
class JsonVariantOut {
 public:
  template <class... A>
  JsonVariantOut(std::string name, std::variant<A...> T::*member) : name_(std::move(name)) {
    write_ = [member](const T& record) {
      return std::visit([](const auto& value) { return write_json(value); }, record.*member);
    };
    describe_ = [](TsTypes& types) {
      std::string text;
      static_cast<void>(
          ((text += (text.empty() ? "" : " | ") + json_detail::TsOf<A>::name(types)), ...));
      return text;
    };
  }

  template <class... A>
  JsonVariantOut(std::string name, std::string tag, std::variant<A...> T::*member,
                 std::initializer_list<std::string_view> names)
      : name_(std::move(name)) {
    std::vector<std::string> tags(names.begin(), names.end());
    write_ = [member, tag, tags](const T& record) {
      const auto& value = record.*member;
      auto out = nlohmann::ordered_json::object();
      out[tag] = tags[value.index()];
      std::visit(
          [&out](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (!std::is_empty_v<Held>) {
              // Held by name: the range of items() does not keep a temporary alive.
              auto fields = write_json(held);
              for (auto& [key, item] : fields.items()) out[key] = std::move(item);
            }
          },
          value);
      return out;
    };
    describe_ = [tag, tags](TsTypes& types) {
      std::string text;
      std::size_t index = 0;
      const auto alternative = [&](auto* none) {
        using Held = std::remove_pointer_t<decltype(none)>;
        std::string object = "{\n  " + ts_key(tag) + ": " + ts_quoted(tags[index++]) + ";\n";
        if constexpr (!std::is_empty_v<Held>) {
          // The alternative's interface text without its opening line.
          object += json_detail::ts_interface(types, json_detail::writing_shape<Held>().ts_fields())
                        .substr(2);
        } else {
          object += "}";
        }
        text += (text.empty() ? "" : " | ") + object;
      };
      (alternative(static_cast<A*>(nullptr)), ...);
      return text;
    };
  }

  nlohmann::ordered_json write(const T& record) const { return write_(record); }
  std::string ts_name(TsTypes& types) const { return types.named(name_, this, describe_); }

 private:
  std::string name_;
  std::function<nlohmann::ordered_json(const T&)> write_;
  std::function<std::string(TsTypes&)> describe_;
};

// A variant told apart by its form alone, read as JsonUntaggedEnum reads it ("untagged enum " +
// name in refusals) and written as the alternative it holds.
template <class T>
class JsonUntaggedFields {
 public:
  template <class... A>
  JsonUntaggedFields(const std::string& name, std::variant<A...> T::*member)
      : record_("untagged enum " + name, member), out_(name, member) {}

  const JsonUntaggedEnum<T>& record() const { return record_; }
  const JsonVariantOut<T>& out() const { return out_; }

 private:
  JsonUntaggedEnum<T> record_;
  JsonVariantOut<T> out_;
};

// A variant named by a tag key, read as JsonTaggedEnum reads it ("internally tagged enum " + name
// in refusals) and written with the tag first. Each alternative with fields declares them with
// json_fields.
template <class T>
class JsonTaggedFields {
 public:
  template <class... A>
  JsonTaggedFields(const std::string& name, const std::string& tag, std::variant<A...> T::*member,
                   std::initializer_list<std::string_view> names)
      : record_("internally tagged enum " + name, tag, member, names),
        out_(name, tag, member, names) {}

  const JsonTaggedEnum<T>& record() const { return record_; }
  const JsonVariantOut<T>& out() const { return out_; }

 private:
  JsonTaggedEnum<T> record_;
  JsonVariantOut<T> out_;
};

template <class T>
nlohmann::ordered_json write_json(const T& value) {
  return json_detail::Writer<T>::write(value);
}

// The TypeScript type of T (see json_detail::TsOf), declaring what it needs in `types`.
template <class T>
std::string ts_type(TsTypes& types) {
  return json_detail::TsOf<T>::name(types);
}

}  // namespace kelm
