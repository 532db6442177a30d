#include "core/ts_types.h"

#include <nlohmann/json.hpp>

namespace kelm {

namespace {

// Whether the bracket that opens the text closes only at its end: one object "{...}" or one tuple
// "[...]", rather than a union or another expression. Quoted keys may hold brackets of their own.
bool one_group(std::string_view text, char open, char close) {
  if (text.empty() || text.front() != open) return false;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == open) ++depth;
    if (c == close && --depth == 0) return i + 1 == text.size();
  }
  return false;
}

}  // namespace

std::string TsTypes::named(std::string_view name, const void* identity,
                           const std::function<std::string(TsTypes&)>& declare) {
  auto it = declared_.find(name);
  if (it != declared_.end()) {
    if (it->second.identity != identity) {
      conflicts_ += "two records are both named " + std::string(name) + "\n";
    }
    return std::string(name);
  }
  // Entered before it is described, so that a record that holds itself refers back to its name.
  declared_.emplace(std::string(name), Entry{identity, std::string()});
  std::string text = declare(*this);
  declared_.find(name)->second.text = std::move(text);
  return std::string(name);
}

std::string TsTypes::declarations() const {
  std::string out;
  for (const auto& [name, entry] : declared_) {
    if (one_group(entry.text, '{', '}')) {
      out += "export interface " + name + " " + entry.text + "\n";
    } else {
      out += "export type " + name + " = " + entry.text + ";\n";
    }
  }
  return out;
}

std::string ts_array_of(std::string_view element) {
  const bool bare =
      element.find_first_of(" |&") == std::string_view::npos || one_group(element, '[', ']');
  return bare ? std::string(element) + "[]" : "(" + std::string(element) + ")[]";
}

std::string ts_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

std::string ts_key(std::string_view key) {
  bool identifier = !key.empty() && !(key.front() >= '0' && key.front() <= '9');
  for (char c : key) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '$';
    identifier = identifier && word;
  }
  return identifier ? std::string(key) : ts_quoted(key);
}

}  // namespace kelm
