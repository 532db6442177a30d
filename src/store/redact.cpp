#include "store/redact.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kelm::store {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Whether a header, parameter or JSON member of this name carries a credential.
bool sensitive_name(std::string_view name) {
  std::string n;
  n.reserve(name.size());
  for (char c : name) n.push_back(c == '-' || c == '.' ? '_' : ascii_lower(c));
  static constexpr std::array<std::string_view, 9> kExact = {"key", "code", "pwd",  "pass", "pin",
                                                             "otp", "sig",  "auth", "jwt"};
  if (std::ranges::find(kExact, n) != kExact.end()) return true;
  static constexpr std::array<std::string_view, 13> kParts = {
      "secret",        "password",    "passwd",     "api_key",   "apikey",
      "authorization", "cookie",      "session",    "signature", "credential",
      "code_verifier", "private_key", "device_key",
  };
  for (auto part : kParts) {
    if (n.find(part) != std::string::npos) return true;
  }
  // Token counts of model calls (max_tokens, output_tokens) are numbers, not credentials.
  return n.find("token") != std::string::npos && !n.ends_with("tokens");
}

// "Name: value" lines whose name is a credential header lose their value.
std::string mask_header_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t name_start = i;
    while (i < line.size() && (is_alnum(line[i]) || line[i] == '-' || line[i] == '_')) ++i;
    std::size_t name_end = i;
    while (i < line.size() && is_blank(line[i])) ++i;
    bool header = name_end > name_start && i < line.size() && line[i] == ':' &&
                  sensitive_name(line.substr(name_start, name_end - name_start));
    if (header) {
      out.append(line.substr(0, i + 1)).append(" ").append(kRedactedMark);
      if (line.ends_with('\r')) out.push_back('\r');
    } else {
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Credential members of JSON, plain ("key": "v") or inside an escaped JSON string (\"key\": \"v\").
std::string mask_json_members(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    const bool escaped = i > 0 && text[i - 1] == '\\';
    const auto quote_at = [&](std::size_t at) {
      if (escaped) return at + 1 < n && text[at] == '\\' && text[at + 1] == '"';
      return at < n && text[at] == '"';
    };
    const std::size_t quote_length = escaped ? 2 : 1;
    std::size_t j = i + 1;
    while (j < n && is_name_char(text[j])) ++j;
    std::string_view name = text.substr(i + 1, j - i - 1);
    bool matched = false;
    if (!name.empty() && quote_at(j) && sensitive_name(name)) {
      std::size_t k = j + quote_length;
      while (k < n && is_ascii_space(text[k])) ++k;
      if (k < n && text[k] == ':') {
        ++k;
        while (k < n && is_ascii_space(text[k])) ++k;
        if (quote_at(k)) {
          std::size_t value_start = k + quote_length;
          std::size_t value_end = value_start;
          if (escaped) {
            while (value_end < n && !quote_at(value_end)) ++value_end;
          } else {
            while (value_end < n && text[value_end] != '"')
              value_end += text[value_end] == '\\' ? 2 : 1;
          }
          if (value_end <= n) {
            out.append(text.substr(i, value_start - i)).append(kRedactedMark);
            i = std::min(value_end, n);
            matched = true;
          }
        }
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

bool ends_parameter_value(char c) {
  return is_ascii_space(c) || c == '&' || c == ';' || c == ',' || c == '"' || c == '\'' ||
         c == '#' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}';
}

// name=value pairs of query strings and forms whose name is a credential lose their value.
std::string mask_parameters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const bool at_boundary = i == 0 || !is_name_char(text[i - 1]);
    if (!at_boundary || !is_name_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < n && is_name_char(text[j])) ++j;
    if (j < n && text[j] == '=' && sensitive_name(text.substr(i, j - i))) {
      std::size_t k = j + 1;
      while (k < n && !ends_parameter_value(text[k])) ++k;
      out.append(text.substr(i, j + 1 - i));
      if (k > j + 1) out.append(kRedactedMark);
      i = k;
    } else {
      out.append(text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

bool is_credential_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=';
}

bool starts_with_word(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (ascii_lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

constexpr std::size_t kShortestCredential = 12;

// "Bearer xyz" and "Basic xyz" wherever they appear (error texts quote request headers too).
std::string mask_schemes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    bool matched = false;
    if (i == 0 || !is_alnum(text[i - 1])) {
      for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
        if (!starts_with_word(text, i, scheme)) continue;
        std::size_t k = i + scheme.size();
        if (k >= n || !is_blank(text[k])) continue;
        while (k < n && is_blank(text[k])) ++k;
        std::size_t token_end = k;
        while (token_end < n && is_credential_char(text[token_end])) ++token_end;
        // Prose says "basic" and "bearer" too; a credential is long, and Basic is base64.
        const std::size_t length = token_end - k;
        if (length < kShortestCredential) continue;
        if (scheme == "basic" && length % 4 != 0) continue;
        out.append(text.substr(i, k - i)).append(kRedactedMark);
        i = token_end;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

// Provider keys written out in full ("sk-…", "sk-ant-…").
std::string mask_provider_keys(std::string_view text) {
  constexpr std::size_t kShortestKey = 16;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if ((i == 0 || !is_name_char(text[i - 1])) && text.substr(i, 3) == "sk-") {
      std::size_t k = i + 3;
      while (k < n && (is_alnum(text[k]) || text[k] == '-' || text[k] == '_')) ++k;
      if (k - i - 3 >= kShortestKey) {
        out.append(kRedactedMark);
        i = k;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The host name alone: no scheme, path or port, lower-case, without a trailing dot.
std::string host_name(std::string_view host) {
  if (auto scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  if (auto slash = host.find('/'); slash != std::string_view::npos) host = host.substr(0, slash);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name;
  name.reserve(host.size());
  for (char c : host) name.push_back(ascii_lower(c));
  if (name.ends_with('.')) name.pop_back();
  return name;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string masked = mask_header_lines(text);
  masked = mask_json_members(masked);
  masked = mask_parameters(masked);
  masked = mask_schemes(masked);
  return mask_provider_keys(masked);
}

MakerHosts::MakerHosts(const std::vector<std::string>& hosts) {
  for (const auto& host : hosts) {
    auto name = host_name(host);
    if (!name.empty()) hosts_.push_back(std::move(name));
  }
}

bool MakerHosts::contains(std::string_view host) const {
  const std::string name = host_name(host);
  if (name.empty()) return false;
  return std::ranges::any_of(hosts_, [&](const std::string& maker) {
    return name == maker || (name.size() > maker.size() && name.ends_with(maker) &&
                             name[name.size() - maker.size() - 1] == '.');
  });
}

}  // namespace kelm::store
