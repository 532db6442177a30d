/*
 * Small lookups over parsed IMAP data: the word for a status, the text of a value, a named
 * attribute of a FETCH reply.
 */
#include "ingest/imap_response.h"

namespace kelm::ingest {

std::string_view status_word(ImapStatus status) {
  switch (status) {
    case ImapStatus::kOk:
      return "Ok";
    case ImapStatus::kNo:
      return "No";
    case ImapStatus::kBad:
      return "Bad";
    case ImapStatus::kPreAuth:
      return "PreAuth";
    case ImapStatus::kBye:
      return "Bye";
  }
  return "Bad";
}

std::optional<std::string_view> ImapValue::string_or_atom() const {
  if (kind == Kind::kString || kind == Kind::kAtom) return std::string_view(text);
  return std::nullopt;
}

const FetchAttribute* FetchReply::find(std::string_view name) const {
  const FetchAttribute* found = nullptr;
  // Compares names exactly; the pointer returned lasts only while attributes stays unchanged.
  for (const auto& attribute : attributes)
    if (attribute.name == name) found = &attribute;
  return found;
}

}  // namespace kelm::ingest
