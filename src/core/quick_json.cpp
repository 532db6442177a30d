/*
 * Decodes the raw string bytes that QuickScan hands out, copying them unchanged when no escape was
 * seen.
 */
#include "core/quick_json.h"

namespace kelm {

void append_unescaped(std::string& out, std::string_view raw, bool escaped) {
  if (!escaped) {
    out.append(raw);
    return;
  }
  // Each two-byte escape shrinks to one byte, so the raw size is always enough.
  out.reserve(out.size() + raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(raw[i]);
        break;
    }
  }
}

std::string unescaped(std::string_view raw, bool escaped) {
  std::string out;
  append_unescaped(out, raw, escaped);
  return out;
}

}  // namespace kelm
