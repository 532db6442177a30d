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
// Values: std::string, bool, numbers, nlohmann JSON (written as it is, typed "unknown"),
// std::optional (null when absent), std::vector, enumerations with a `to_string` (their name),
// records with a json_out, and records with a hand-written `to_json(const T&)` (typed "unknown").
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

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return nlohmann::ordered_json(nullptr);
    } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json> ||
                         std::is_same_v<T, std::string> ||
                         std::is_arithmetic_v<T>) {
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

}  // namespace json_detail

// How one field is written, beyond its key.
struct JsonOutOptions {
  // An absent optional leaves the key out instead of writing null.
  bool omit_absent = false;
};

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
  JsonOut&& computed(std::string_view key, Get get) && {
    fields_.push_back(Field{std::string(key),
                            [get](const T& record) { return json_detail::Writer<M>::write(get(record)); },
                            &json_detail::TsOf<M>::name, {}});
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
    return types.named(name_, this, [this](TsTypes& t) {
      std::vector<json_detail::TsField> fields;
      for (const auto& field : fields_) fields.push_back({field.key, field.present != nullptr, field.ts});
      return json_detail::ts_interface(t, fields);
    });
  }

 private:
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

  template <class M>
  JsonFields&& field(std::string_view key, M T::*member, JsonFieldOptions read = {}) && {
    static_cast<void>(std::move(out_).field(key, member));
    static_cast<void>(std::move(record_).field(key, member, std::move(read)));
    return std::move(*this);
  }

  // A value the record keeps in another form: written as the Out that `get(record)` gives, read
  // as an In that `set(record, value)` stores (which may refuse what the writer never writes).
  template <class Out, class In, class Get, class Set>
  JsonFields&& converted(std::string_view key, Get get, Set set) && {
    static_cast<void>(std::move(out_).template computed<Out>(key, std::move(get)));
    static_cast<void>(std::move(record_).template setter<In>(key, std::move(set)));
    return std::move(*this);
  }

  const JsonOut<T>& out() const { return out_; }
  const JsonRecord<T>& record() const { return record_; }

 private:
  JsonOut<T> out_;
  JsonRecord<T> record_;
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
