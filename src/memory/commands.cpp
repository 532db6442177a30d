// The commands over the founder memory, its gaps and the telemetry facts.

#include "memory/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agents/agents_table.h"
#include "cloud/account.h"
#include "cloud/commands.h"
#include "cloud/endpoints.h"
#include "core/bounds.h"
#include "core/time.h"
#include "index/owner_set.h"
#include "memory/gap_generation.h"
#include "memory/memory_queries.h"
#include "runtime/runtime.h"
#include "store/fact_views.h"
#include "store/facts.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::memory {

namespace asio = boost::asio;
using command::CommandContext;
using command::NoArgs;
using command::Reply;
using cloud::IdArgs;  // {id}, as the account-service commands read it

namespace {

// Rows `facts` answers when the page names no limit.
constexpr std::uint64_t kDefaultFacts = 500;
// Ceiling for a larger limit. There is no floor: a limit of 0 is passed on and gives an empty
// list.
constexpr std::uint64_t kMostFacts = 10'000;
constexpr std::int64_t kDefaultDays = 7;
// 3650 days are 315,360,000 seconds, which keeps the multiplication in fact_window_start far
// inside 64 bits.
constexpr std::int64_t kMostDays = 3650;

// These sentences reach the page word for word, and the binary tests compare them in full.
constexpr std::string_view kNoFounder = "no founder is signed in";
constexpr std::string_view kNoOwnAddress =
    "Kelm does not know your own email address yet. Connect a mailbox, or sign in.";
constexpr std::string_view kNowhereToFile =
    "Kelm has nowhere to file a question yet. Connect a mailbox, or sign in.";

}  // namespace

// The pointer argument is never read; its type alone picks the overload. The shape is a
// function-local static, built once on the first call, so the returned reference stays valid for
// later callers. The other json_shape functions work the same way.
const JsonRecord<PathArgs>& json_shape(const PathArgs*) {
  static const auto shape = JsonRecord<PathArgs>("struct PathArgs").field("path", &PathArgs::path);
  return shape;
}

// The quoted names are the keys the page sends, so renaming a C++ member leaves them alone, while
// changing a string breaks the page. Only `detail` may be left out; a call without `summary` is
// refused before gap_answer runs.
const JsonRecord<GapAnswerArgs>& json_shape(const GapAnswerArgs*) {
  static const auto shape = JsonRecord<GapAnswerArgs>("struct GapAnswerArgs")
                                .field("gapId", &GapAnswerArgs::gap_id)
                                .field("namespace", &GapAnswerArgs::memory_namespace)
                                .field("path", &GapAnswerArgs::path)
                                .field("summary", &GapAnswerArgs::summary)
                                .field("detail", &GapAnswerArgs::detail);
  return shape;
}

// The limit is unsigned, so -1 is refused as an invalid argument, not held to a range as the days
// of fact_summary are.
const JsonRecord<FactsArgs>& json_shape(const FactsArgs*) {
  static const auto shape =
      JsonRecord<FactsArgs>("struct FactsArgs").field("limit", &FactsArgs::limit);
  return shape;
}

const JsonRecord<FactSummaryArgs>& json_shape(const FactSummaryArgs*) {
  static const auto shape =
      JsonRecord<FactSummaryArgs>("struct FactSummaryArgs").field("days", &FactSummaryArgs::days);
  return shape;
}

const JsonRecord<NoteViewArgs>& json_shape(const NoteViewArgs*) {
  static const auto shape =
      JsonRecord<NoteViewArgs>("struct NoteViewArgs").field("view", &NoteViewArgs::view);
  return shape;
}

// Without a count the window is 7 days, 604,800 seconds; 0 and -2 both become 1 day.
std::string fact_window_start(std::optional<std::int64_t> days, const Clock& clock) {
  // At least the last day, at most ten years: a window before now, whatever the page sends.
  const std::int64_t held = std::clamp(days.value_or(kDefaultDays), std::int64_t{1}, kMostDays);
  // Only the held count is multiplied: 9'000'000'000'000'000 days times 86'400 would not fit in 64
  // bits.
  return format_rfc3339(clock.now() - std::chrono::seconds(held * 86'400));
}

namespace {

// --- Memory -----------------------------------------------------------------------------------

asio::awaitable<Reply<std::vector<MemoryEntry>>> memory_list(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // The lambda borrows `store` from the coroutine's frame, as the other commands' lambdas borrow
  // their locals and arguments, so the work must be finished before the frame goes.
  co_return runtime::run_blocking([&]() -> Result<std::vector<MemoryEntry>> {
    KELM_TRY(auto account, agents::cos_account(store));
    if (!account) return std::vector<MemoryEntry>();
    return list_memory_entries(store, *account);
  });
}

asio::awaitable<Reply<std::optional<MemoryEntry>>> memory_read(CommandContext& context,
                                                               PathArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<std::optional<MemoryEntry>> {
    KELM_TRY(auto account, agents::cos_account(store));
    // A success holding no entry, which the page receives as null. A path with no entry gives the
    // same answer, so null alone does not tell the two apart.
    if (!account) return std::optional<MemoryEntry>();
    return memory_entry_at(store, *account, args.path);
  });
}

asio::awaitable<Reply<void>> memory_forget(CommandContext& context, IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<void> {
    KELM_TRY(auto account, agents::cos_account(store));
    // With no account there is nothing to forget, so this succeeds; gap_answer refuses in the same
    // state because it would lose the founder's words.
    if (!account) return ok();
    return forget_memory_entry(store, *account, args.id, context.clock);
  });
}

// --- Gaps -------------------------------------------------------------------------------------

asio::awaitable<Reply<std::vector<Gap>>> gaps_open(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<std::vector<Gap>> {
    KELM_TRY(auto account, agents::cos_account(store));
    if (!account) return std::vector<Gap>();
    return list_open_gaps(store, *account);
  });
}

asio::awaitable<Reply<std::int64_t>> gap_count(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<std::int64_t> {
    KELM_TRY(auto account, agents::cos_account(store));
    // Zero, not a refusal, so the count agrees with the empty list gaps_open gives in the same
    // state.
    if (!account) return std::int64_t{0};
    return count_open_gaps(store, *account);
  });
}

// The answer becomes the founder's own statement (the summary is its quote), then closes the gap;
// the gap is not checked first, so an answer is never lost to a gap closed meanwhile.
asio::awaitable<Reply<void>> gap_answer(CommandContext& context, GapAnswerArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&]() -> Result<void> {
    KELM_TRY(auto account, agents::cos_account(store));
    if (!account) return fail(std::string(kNoFounder));
    // Parsed before anything is written, so an unknown namespace such as `person` leaves both the
    // memory and the gap as they were. `People ` is still accepted as `people`.
    const auto memory_namespace = parse_memory_namespace(args.memory_namespace);
    if (!memory_namespace) {
      return fail("`" + quoted_value(args.memory_namespace) + "` is not a memory namespace");
    }
    // The summary is passed twice, as the entry's summary and as the quote behind it. A failure
    // here, such as a path with `..` in it, returns before the gap is closed, so the question
    // stays open for another answer.
    KELM_TRY(auto id, state_memory(store, *account, *memory_namespace, args.path, args.summary,
                                   args.detail, args.summary, context.clock));
    (void)id;
    return mark_gap_answered(store, args.gap_id, context.clock);
  });
}

// The gap's id is enough: no account is looked up, so a question can be waved away even while
// there is no chief of staff.
asio::awaitable<Reply<void>> gap_dismiss(CommandContext& context, IdArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking(
      [&] { return mark_gap_dismissed(store, args.id, context.clock); });
}

asio::awaitable<Reply<GapReport>> gaps_generate(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // In local-only mode the account service is not contacted at all. The refresh is awaited here,
  // ahead of the blocking work, because that work reads the owner set from the store and has to
  // see the refreshed one.
  if (!cloud::local_only()) {
    // Signed out or offline, the questions still come from the owner set already known.
    auto refreshed = co_await cloud::refresh_owner_set(context.auth, store);
    // A failed refresh is only printed. Whether the run can go on is decided below, by whether the
    // store knows an address.
    if (!refreshed) {
      std::fprintf(stderr, "could not refresh the owner set from Kelm: %s\n",
                   refreshed.error().message.c_str());
    }
  }
  co_return runtime::run_blocking([&]() -> Result<GapReport> {
    KELM_TRY(auto owners, index::owner_address_set(store));
    // The founder's own addresses keep their own mail out of the candidates. With none known, the
    // founder would be asked who they are.
    if (owners.empty()) return fail(std::string(kNoOwnAddress));
    KELM_TRY(auto account, agents::cos_account(store));
    if (!account) return fail(std::string(kNowhereToFile));
    return generate_gaps(store, *account, index::normalise_addresses(std::move(owners)));
  });
}

// --- Telemetry facts --------------------------------------------------------------------------

asio::awaitable<Reply<std::vector<store::Fact>>> facts(CommandContext& context, FactsArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  // Capped while still unsigned, then cast: none gives 500 and 20'000 gives 10'000. Casting first
  // could turn a huge limit negative and slip it under the cap.
  const auto limit = static_cast<std::int64_t>(std::min(args.limit.value_or(kDefaultFacts), kMostFacts));
  co_return runtime::run_blocking([&] { return store::recent_facts(store, limit); });
}

asio::awaitable<Reply<std::vector<store::FactSummary>>> fact_summary(CommandContext& context,
                                                                      FactSummaryArgs args) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  const std::string since = fact_window_start(args.days, context.clock);
  co_return runtime::run_blocking([&] { return store::summarise_facts(store, since); });
}

// Answers how many facts were removed. The stored telemetry install id goes with them.
asio::awaitable<Reply<std::uint64_t>> forget_facts(CommandContext& context, NoArgs) {
  KELM_CO_TRY(store::Store & store, context.index->get());
  co_return runtime::run_blocking([&] { return store::forget_all_facts(store); });
}

// The page ignores any failure here, so none is reported: a closed store records nothing.
asio::awaitable<Reply<void>> note_view(CommandContext& context, NoteViewArgs args) {
  // Taken without KELM_CO_TRY, which would hand the open error to the page.
  auto store = context.index->get();
  if (!store) co_return Reply<void>(ok());
  // The view name is page text, so it is checked before it is recorded: `  mail  ` is kept as
  // `mail`, while `two words` or a 65-letter name becomes the placeholder `(not a name)`.
  runtime::run_blocking([&] {
    store::log_fact(store->get(), store::FactEvent::kViewed,
                    store::span_name_or_placeholder(args.view));
  });
  co_return Reply<void>(ok());
}

}  // namespace

// Each row ties the name the page calls to its function and lists the context members the body
// draws on. gaps_generate is the one that also uses `auth`, for the owner set refresh; use of the
// clock is not listed.
std::vector<command::Row> commands() {
  using command::async_row;
  return {
      async_row<&fact_summary>("fact_summary", "index"),
      async_row<&facts>("facts", "index"),
      async_row<&forget_facts>("forget_facts", "index"),
      async_row<&gap_answer>("gap_answer", "index"),
      async_row<&gap_count>("gap_count", "index"),
      async_row<&gap_dismiss>("gap_dismiss", "index"),
      async_row<&gaps_generate>("gaps_generate", "auth index"),
      async_row<&gaps_open>("gaps_open", "index"),
      async_row<&memory_forget>("memory_forget", "index"),
      async_row<&memory_list>("memory_list", "index"),
      async_row<&memory_read>("memory_read", "index"),
      async_row<&note_view>("note_view", "index"),
  };
}

}  // namespace kelm::memory
