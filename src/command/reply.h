#pragma once
// What a command answers: its value, or the one error the page receives — a sentence, or the
// account service's {kind, message}, whose kind tells the page what to do next (sign in again,
// reload, try later).

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "command/host.h"
#include "core/result.h"

namespace kelm::command {

class CommandError {
 public:
  // A sentence. Implicit, so that a body returning a Reply can KELM_TRY a Result.
  CommandError(std::string sentence) : message_(std::move(sentence)) {}  // NOLINT
  CommandError(const char* sentence) : message_(sentence) {}              // NOLINT
  // An account-service failure of that kind ("NotSignedIn", "Stale", ...).
  static CommandError with_kind(std::string kind, std::string message);

  const std::optional<std::string>& kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The error as the page receives it: the sentence as a JSON string, or {kind, message}.
  Json to_json() const;

 private:
  std::optional<std::string> kind_;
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
