#include "triage/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "ledger/obligations.h"

namespace kelm::triage {

namespace {

using nlohmann::json;

// Marks an object that named one key twice; no key of the model's can hold a NUL.
constexpr std::string_view kDuplicateMark = std::string_view("\0dup", 4);

std::string repair_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  bool escaped = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped) {
      out.push_back(ch);
      escaped = false;
    } else if (ch == '"') {
      inside = !inside;
      out.push_back(ch);
    } else if (ch == '\\' && inside) {
      out.push_back(ch);
      escaped = true;
    } else if (inside && c < 0x20) {
      if (ch == '\t') {
        out += "\\t";
      } else if (ch == '\n') {
        out += "\\n";
      } else if (ch == '\r') {
        out += "\\r";
      } else {
        out += fmt::format("\\u{:04x}", c);
      }
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

struct Fault {
  bool eof = false;
  bool too_deep = false;
  std::size_t line = 1;
  std::size_t column = 0;
};

Fault fault_at(std::string_view text, const json::parse_error& e) {
  Fault fault;
  // The parser asked for a byte past the last one: the text ends inside a value (cut off), as
  // opposed to a byte it holds that cannot stand where it is. The position decides, not the words
  // the parser chose for it.
  fault.eof = e.byte > text.size();
  const std::size_t read = std::min<std::size_t>(e.byte, text.size());
  std::size_t line_start = 0;
  for (std::size_t i = 0; i + 1 < read; ++i) {
    if (text[i] == '\n') {
      ++fault.line;
      line_start = i + 1;
    }
  }
  fault.column = read > line_start ? read - line_start : 1;
  return fault;
}

// Parses while noting, for each object, whether a key came twice; such objects carry the mark.
std::optional<json> parse_marking_duplicates(std::string_view text, std::optional<Fault>& fault) {
  std::vector<std::pair<std::set<std::string>, bool>> objects;
  // A model's answer nests as deep as the mail it read asks; anything that walks the tree (the
  // copy of its elements below) recurses once per level.
  struct TooDeep {};
  json::parser_callback_t callback = [&objects](int depth, json::parse_event_t event,
                                                json& parsed) {
    switch (event) {
      case json::parse_event_t::array_start:
        if (depth >= kJsonDepthLimit) throw TooDeep{};
        break;
      case json::parse_event_t::object_start:
        if (depth >= kJsonDepthLimit) throw TooDeep{};
        objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!objects.empty()) {
          auto& [keys, dup] = objects.back();
          if (!keys.insert(parsed.get<std::string>()).second) dup = true;
        }
        break;
      case json::parse_event_t::object_end:
        if (!objects.empty()) {
          if (objects.back().second) parsed[std::string(kDuplicateMark)] = true;
          objects.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    fault = Fault{.too_deep = true};
  } catch (const json::parse_error& e) {
    fault = fault_at(text, e);
  } catch (const std::exception&) {
    fault = Fault{};
  }
  return std::nullopt;
}

enum class Field : std::uint8_t { kAction, kOwedBy, kQuote, kMessageId, kStatus, kDue, kConfidence };

std::optional<Field> field_of(std::string_view key) {
  if (key == "action") return Field::kAction;
  if (key == "owedBy" || key == "owed_by" || key == "owner") return Field::kOwedBy;
  if (key == "quote") return Field::kQuote;
  if (key == "messageId" || key == "id" || key == "message_id") return Field::kMessageId;
  if (key == "status") return Field::kStatus;
  if (key == "due") return Field::kDue;
  if (key == "confidence") return Field::kConfidence;
  return std::nullopt;
}

// False when the value has the wrong type for the field.
bool take(RawItem& raw, Field field, const json& value) {
  if (value.is_null()) return true;
  if (field == Field::kConfidence) {
    if (!value.is_number()) return false;
    raw.confidence = value.get<double>();
    return true;
  }
  if (!value.is_string()) return false;
  std::string text = value.get<std::string>();
  switch (field) {
    case Field::kAction: raw.action = std::move(text); break;
    case Field::kOwedBy: raw.owed_by = std::move(text); break;
    case Field::kQuote: raw.quote = std::move(text); break;
    case Field::kMessageId: raw.message_id = std::move(text); break;
    case Field::kStatus: raw.status = std::move(text); break;
    case Field::kDue: raw.due = std::move(text); break;
    case Field::kConfidence: break;
  }
  return true;
}

bool blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// A status the ledger does not know, or none, leaves the obligation open.
ledger::ObligationVerdict verdict_of(const std::optional<std::string>& status) {
  if (!status) return ledger::ObligationVerdict::kOpen;
  return ledger::parse_obligation_status(*status).value_or(ledger::ObligationVerdict::kOpen);
}

}  // namespace

std::string strip_think_tags(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    std::size_t open = rest.find("<think>");
    if (open == std::string_view::npos) open = rest.find("<thinking>");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open);
    std::size_t close = rest.find("</think>");
    std::size_t length = 8;
    if (close == std::string_view::npos) {
      close = rest.find("</thinking>");
      length = 11;
    }
    if (close == std::string_view::npos) return out;
    rest.remove_prefix(close + length);
  }
}

bool is_empty_array_answer(std::string_view text) {
  const std::string stripped = strip_think_tags(text);
  const auto first = stripped.find('[');
  const auto last = stripped.rfind(']');
  if (first == std::string::npos || last == std::string::npos || last <= first) return false;
  const std::string_view inner = std::string_view(stripped).substr(first, last - first + 1);
  return inner.find_first_not_of("[] \n\r\t") == std::string_view::npos;
}

std::optional<RawItem> found_obligation_from_value(const json& value) {
  RawItem raw;
  if (value.is_object()) {
    if (value.contains(std::string(kDuplicateMark))) return std::nullopt;
    std::set<Field> seen;
    for (const auto& [key, member] : value.items()) {
      auto field = field_of(key);
      if (!field) continue;
      if (!seen.insert(*field).second) return std::nullopt;
      if (!take(raw, *field, member)) return std::nullopt;
    }
    return raw;
  }
  if (value.is_array()) {
    if (value.size() != 7) return std::nullopt;
    constexpr std::array<Field, 7> kOrder = {Field::kAction, Field::kOwedBy, Field::kQuote,
                                             Field::kMessageId, Field::kStatus, Field::kDue,
                                             Field::kConfidence};
    for (std::size_t i = 0; i < 7; ++i) {
      if (!take(raw, kOrder[i], value[i])) return std::nullopt;
    }
    return raw;
  }
  return std::nullopt;
}

std::optional<Candidate> parse_model_obligation_item(const RawItem& raw) {
  if (blank(raw.action) || blank(raw.quote) || blank(raw.message_id)) return std::nullopt;
  Candidate c;
  c.action_text = *raw.action;
  c.evidence_quote = *raw.quote;
  c.evidence_message_id = *raw.message_id;
  c.owed_by = raw.owed_by.value_or("");
  if (raw.due && !trim(*raw.due).empty() && *raw.due != "null") c.due_raw = *raw.due;
  c.confidence = raw.confidence ? std::min(std::max(*raw.confidence, 0.0), 1.0) : 0.5;
  c.verdict = verdict_of(raw.status);
  c.addressed = ledger::Addressed::kUnknown;
  c.due_at_source = ledger::DueSource::kNone;
  return c;
}

std::vector<Candidate> candidates_from_values(const std::vector<json>& values,
                                              std::uint64_t& unreadable) {
  std::vector<Candidate> out;
  for (const auto& value : values) {
    auto raw = found_obligation_from_value(value);
    if (!raw) {
      ++unreadable;
      continue;
    }
    if (auto candidate = parse_model_obligation_item(*raw)) out.push_back(std::move(*candidate));
  }
  return out;
}

ParsedAnswer parse_extraction_answer(std::string_view text) {
  const std::string stripped = strip_think_tags(text);
  const auto first = stripped.find('[');
  if (first == std::string::npos || stripped.find(']') == std::string::npos) {
    return {{}, "no array in the answer"};
  }
  const auto last = stripped.rfind(']');
  if (last < first) return {{}, "the array closes before it opens"};
  const std::string repaired =
      repair_strings(std::string_view(stripped).substr(first, last - first + 1));
  std::optional<Fault> fault;
  auto parsed = parse_marking_duplicates(repaired, fault);
  if (!parsed || !parsed->is_array()) {
    const Fault f = fault.value_or(Fault{});
    if (f.too_deep)
      return {{}, fmt::format("the answer nests more than {} levels deep", kJsonDepthLimit)};
    return {{}, fmt::format("{} at line {} column {}", f.eof ? "Eof" : "Syntax", f.line, f.column)};
  }
  std::vector<json> values(parsed->begin(), parsed->end());
  std::uint64_t unreadable = 0;
  ParsedAnswer answer;
  answer.candidates = candidates_from_values(values, unreadable);
  if (unreadable > 0) {
    answer.failure = fmt::format("{} of {} elements had the wrong shape", unreadable, values.size());
  }
  return answer;
}

}  // namespace kelm::triage
