#pragma once
// TypeScript types of the records the page exchanges with the back end, derived from the same
// shapes that read and write them (core/json_reader.h, core/json_writer.h), so the page's
// declarations are generated instead of written by hand. A record becomes a named interface,
// collected once in a TsTypes; everything else is an inline type expression.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kelm {

class TsTypes;
// The TypeScript type of one C++ type, declaring the interfaces it needs in `types`.
using TsTypeOf = std::string (*)(TsTypes& types);

// The named declarations met while describing types.
class TsTypes {
 public:
  // Answers `name`, declaring it with the text `declare()` gives the first time. `identity` tells
  // two C++ types apart (the type's own describing function): two types under one name are a
  // fault of the shapes, reported by conflicts().
  std::string named(std::string_view name, const void* identity,
                    const std::function<std::string(TsTypes&)>& declare);

  // "export interface Name {…}" or "export type Name = …;" texts, in name order.
  std::string declarations() const;
  // One line per name declared by two types; empty when none.
  const std::string& conflicts() const { return conflicts_; }

 private:
  struct Entry {
    const void* identity = nullptr;
    std::string text;
  };
  std::map<std::string, Entry, std::less<>> declared_;
  std::string conflicts_;
};

// The array type of an element: "string[]", "(string | null)[]".
std::string ts_array_of(std::string_view element);
// A JSON string literal of the text, for enum names.
std::string ts_quoted(std::string_view text);
// The key as a property name: bare when it is an identifier, quoted otherwise.
std::string ts_key(std::string_view key);

}  // namespace kelm
