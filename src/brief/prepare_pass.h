#pragma once
// The prepare pass: reply drafts for the asks that wait on the founder, written by the local
// reading model for the founder to read, edit or dismiss; nothing is ever sent. A run takes up at
// most 8 asks and makes at most 2 model calls, takes back stored drafts that no longer fit, and
// never overwrites the founder's edits or dismissals (the draft store's guards see to that).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "filing/filing_kinds.h"
#include "index/records.h"
#include "ledger/obligation_record.h"
#include "store/passes.h"
#include "store/store.h"

namespace kelm::cloud {
class AuthState;
}

namespace kelm::brief {

struct PrepareReport {
  std::uint64_t waiting = 0;
  std::uint64_t taken_up = 0;
  std::uint64_t drafted = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t skipped = 0;
  std::uint64_t retired = 0;
  std::uint64_t failed = 0;
  std::uint64_t declined = 0;
  // Asks left without a draft because their last attempts failed: those that failed in this run
  // and those whose stored failure waits for the conversation to move on (counted as unchanged
  // too). `failure` is the reason stored with the first of them.
  std::uint64_t undrafted = 0;
  std::optional<std::string> failure;
  // Whether one of them is tried again at the next run without waiting for new mail.
  bool retry_next_run = false;
};

// What the no-reply test knows of every ask in a run.
struct NoReplyContext {
  std::map<std::string, filing::FilingKind, std::less<>> kinds;  // by obligation id
  filing::FilingChoices choices;                                 // the stored ones only
};

// One of the no-reply sentences, or none when the ask may need a reply.
std::optional<std::string> no_reply_reason(const NoReplyContext& context,
                                           const ledger::Obligation& obligation,
                                           const index::IndexedMessage& message,
                                           const std::optional<std::string>& noise_class);

struct ReplyTarget {
  std::string to_email;
  std::string subject;
  std::string revision;  // chain id | newest later message id (or the ask's) | later count to 32
};

// One of the skip sentences, or where the reply goes. `later` are the chain's messages after the
// ask, oldest first, at most 32; `founder_wrote_since` whether any later message at all is the
// founder's.
std::variant<std::string, ReplyTarget> skip_reason(const ledger::Obligation& obligation,
                                                   const index::IndexedMessage& message,
                                                   const std::vector<index::IndexedMessage>& later,
                                                   bool founder_wrote_since,
                                                   const std::vector<std::string>& owners);

// Takes back stored drafts whose ask, as its evidence message shows it now, needs no reply.
// `open` are the account's open obligations. Answers how many rows changed.
Result<std::uint64_t> recheck_prepared_drafts(store::Store& store,
                                              const std::vector<ledger::Obligation>& open,
                                              const NoReplyContext& context);

struct PrepareInputs {
  std::string account;
  std::vector<std::string> owners;  // trimmed, lower-cased, unique
  std::string model;
  std::string base_url;
  cloud::AuthState* auth = nullptr;
  const Clock* clock = &process_clock();  // never null
};

// One run; fails with the first store operation's error text (writes before it stay).
boost::asio::awaitable<Result<PrepareReport>> run_prepare(store::Store& store,
                                                          PrepareInputs inputs);

// "could not prepare drafts: …", "nothing waiting on you to draft for" or the counts.
store::PassOutcome prepare_outcome(const Result<PrepareReport>& run);

// The scheduler's run: the mailbox, the founder's addresses and the reading model first.
boost::asio::awaitable<store::PassOutcome> run_prepare_pass(store::Index& index,
                                                            std::string base_url,
                                                            cloud::AuthState* auth,
                                                            const Clock& clock = process_clock());

}  // namespace kelm::brief
