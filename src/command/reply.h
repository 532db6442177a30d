#pragma once
// What a command answers: its value, or the one error the page receives — a sentence with the
// kind of what failed beside it, or the account service's {kind, message}. Either kind tells the
// page what happened and what to do next (sign in again, reload, try later); both are names of
// the one vocabulary of failures (core/trouble.h).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/host.h"
#include "core/result.h"

namespace kelm::command {

class CommandError {
 public:
  // A failure of the program's own: its sentence and its kind. Implicit, so that a body returning
  // a Reply can KELM_TRY a Result and the kind goes with the sentence.
  CommandError(Error error) : local_kind_(error.kind()), message_(std::move(error)) {}  // NOLINT
  // A sentence of no particular kind.
  CommandError(std::string sentence) : message_(std::move(sentence)) {}  // NOLINT
  CommandError(const char* sentence) : message_(sentence) {}              // NOLINT
  // An account-service failure of that kind ("NotSignedIn", "Stale", ...).
  static CommandError with_kind(std::string kind, std::string message);

  // The account service's kind; none for a failure of the program's own.
  const std::optional<std::string>& kind() const { return kind_; }
  // The kind of a failure of the program's own; kOther for the account service's.
  ErrorKind local_kind() const { return local_kind_; }
  const std::string& message() const { return message_; }
  // The error as the page receives it: the sentence as a JSON string, or {kind, message}.
  Json to_json() const;
  // The name of a failure's kind that its answer carries beside the sentence; empty for one of no
  // particular kind and for the account service's, whose kind is inside to_json().
  std::string_view wire_kind() const;

 private:
  std::optional<std::string> kind_;
  ErrorKind local_kind_ = ErrorKind::kOther;
  std::string message_;
};

// A command's value or its error. A class, like Result, so that a dropped answer does not compile
// quietly; a Result converts, its sentence becoming the error.
template <class T>
struct [[nodiscard]] Reply : std::expected<T, CommandError> {
  using std::expected<T, CommandError>::expected;
  Reply(std::expected<T, CommandError> e) : std::expected<T, CommandError>(std::move(e)) {}
  Reply(Result<T> result)
      : std::expected<T, CommandError>(result ? std::expected<T, CommandError>(std::move(*result))
                                              : std::unexpected(CommandError(std::move(result).error()))) {}
};

template <>
struct [[nodiscard]] Reply<void> : std::expected<void, CommandError> {
  using std::expected<void, CommandError>::expected;
  Reply(std::expected<void, CommandError> e) : std::expected<void, CommandError>(std::move(e)) {}
  Reply(Result<void> result)
      : std::expected<void, CommandError>(result ? std::expected<void, CommandError>()
                                                 : std::unexpected(CommandError(std::move(result).error()))) {}
};

inline std::unexpected<CommandError> refuse(CommandError error) { return std::unexpected(std::move(error)); }

// The answer of a command as the dispatcher sends it: the value as JSON, or the error.
using Answer = std::expected<Json, CommandError>;

}  // namespace kelm::command
