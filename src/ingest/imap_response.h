#pragma once
// IMAP responses as the client hands them on: the status of a completed command, and the data of
// one FETCH reply as named attributes with parsed values. The client parses; the envelope, flag
// and header readers only walk these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::ingest {

// The tagged status of a completed command as it is written in refusal sentences.
enum class ImapStatus : std::uint8_t { kOk, kNo, kBad, kPreAuth, kBye };
std::string_view status_word(ImapStatus status);  // "No", "Bad", "PreAuth", "Bye", "Ok"

// One value of a response: NIL, an atom, a number, a string (quoted or literal, as raw bytes), or
// a parenthesised list of values.
struct ImapValue {
  enum class Kind : std::uint8_t { kNil, kAtom, kNumber, kString, kList };
  Kind kind = Kind::kNil;
  std::string text;          // atom text (flags keep their backslash) or string bytes
  std::uint64_t number = 0;  // kNumber
  std::vector<ImapValue> items;  // kList

  bool is_list() const { return kind == Kind::kList; }
  bool is_string() const { return kind == Kind::kString; }
  // The text of a string or atom; nothing for NIL, numbers and lists.
  std::optional<std::string_view> string_or_atom() const;
};

// One attribute of a FETCH reply: its name in upper case ("UID", "FLAGS", "INTERNALDATE",
// "ENVELOPE", "X-GM-THRID", "BODY"), for "BODY" the section between the brackets as the server
// wrote it, upper-cased ("" for BODY[], "HEADER.FIELDS (MESSAGE-ID REFERENCES)" ...), and the
// value: a number for UID and X-GM-THRID, a list for FLAGS and ENVELOPE, a string for
// INTERNALDATE, a string or NIL for a body section.
struct FetchAttribute {
  std::string name;
  std::string section;
  ImapValue value;
};

// One untagged "* N FETCH (...)" reply.
struct FetchReply {
  std::uint32_t sequence = 0;
  std::vector<FetchAttribute> attributes;

  // The last attribute of that name, when there is one.
  const FetchAttribute* find(std::string_view name) const;
};

}  // namespace kelm::ingest
