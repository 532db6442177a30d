#include "memory/gap_generation.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/text.h"
#include "mailtext/noise.h"
#include "memory/memory.h"
#include "memory/memory_queries.h"
#include "store/batches.h"

namespace kelm::memory {

namespace {

// Sent mail and drafts are left out here, so the slices carry only what may be counted.
constexpr std::string_view kReceivedSlice = R"sql(
  SELECT rowid, from_email, from_name, COALESCE(subject, ''), COALESCE(intent, ''),
         COALESCE(chain_id, thread_id), COALESCE(snippet, '')
  FROM messages
  WHERE rowid > ?1 AND account = ?3
    AND COALESCE(direction, '') NOT IN ('out', 'outbound', 'draft')
  ORDER BY rowid LIMIT ?2
)sql";

struct Tally {
  std::optional<std::string> name;
  std::unordered_set<std::string> conversations;
};

std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A live, stated people entry at the path of the profile's name or of its address. A name or an
// address that makes no path is not looked up.
Result<bool> person_is_known(store::Store& store, std::string_view account,
                             const SenderProfile& profile) {
  std::vector<std::string_view> spellings{profile.address};
  if (profile.name) spellings.insert(spellings.begin(), *profile.name);
  for (std::string_view spelling : spellings) {
    auto path = normalise_path(MemoryNamespace::kPeople, spelling);
    if (!path) continue;
    KELM_TRY(auto known, memory_entry_at(store, account, *path));
    if (known) return true;
  }
  return false;
}

}  // namespace

const JsonOut<GapReport>& json_out(const GapReport*) {
  static const auto shape = JsonOut<GapReport>("GapReport")
                                .field("considered", &GapReport::considered)
                                .field("alreadyKnown", &GapReport::already_known)
                                .field("raised", &GapReport::raised);
  return shape;
}

Result<std::vector<SenderProfile>> sender_profiles(store::Store& store, std::string_view account,
                                                   const std::vector<std::string>& owners) {
  std::map<std::string, Tally> tallies;
  const std::string account_text(account);
  KELM_TRY_VOID(store::read_in_batches(
      store, kReceivedSlice,
      [&](const store::CopiedRow& row) {
        const std::string& from = row.text(1);
        const std::string own = to_lower(trim(from));
        if (!own.empty() && std::find(owners.begin(), owners.end(), own) != owners.end()) return;
        // The rules are the costly part of the scan. A row that can change nothing (its
        // conversation already counted, the name already taken or still not given) is not
        // judged: counted or not, the profile stays the same.
        auto known = tallies.find(from);
        if (known != tallies.end() && known->second.conversations.contains(row.text(5)) &&
            (known->second.name || row.is_null(2))) {
          return;
        }
        const auto noise = mailtext::classify_noise(mailtext::NoiseInput{
            from, row.text(3), unless_empty(row.text(6)), unless_empty(row.text(4))});
        if (noise != mailtext::NoiseClass::kHuman) return;
        Tally& tally = known != tallies.end() ? known->second : tallies[from];
        if (!tally.name) tally.name = row.optional_text(2);
        tally.conversations.insert(row.text(5));
      },
      account_text));
  std::vector<SenderProfile> profiles;
  profiles.reserve(tallies.size());
  for (auto& [address, tally] : tallies) {
    profiles.push_back({address, std::move(tally.name), tally.conversations.size()});
  }
  // The map gives address order already; the stable sort keeps it among equal counts.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [](const SenderProfile& a, const SenderProfile& b) {
                     return a.conversations > b.conversations;
                   });
  return profiles;
}

Result<GapReport> generate_gaps(store::Store& store, std::string_view account,
                                const std::vector<std::string>& owners) {
  KELM_TRY(auto profiles, sender_profiles(store, account, owners));
  struct Question {
    std::string subject;
    std::string text;
  };
  std::vector<Question> questions;
  GapReport report;
  for (const auto& profile : profiles) {
    if (profile.conversations < 3) break;
    ++report.considered;
    // The founder answers a question about a person under the question's subject, the sender's
    // address (the questions view files it there), so the person is known by that entry as well
    // as by one at their name.
    KELM_TRY(const bool known, person_is_known(store, account, profile));
    if (known) {
      ++report.already_known;
      continue;
    }
    const std::string& who = profile.name ? *profile.name : profile.address;
    questions.push_back({profile.address, "Who is " + who + ", and how do you know them?"});
  }
  // Many questions at once on a first run: a batch per transaction, so the commits (and the copies
  // of the write-ahead log they cause) are few and each hold of the lock stays short.
  const std::string account_text(account);
  KELM_TRY(report.raised,
           store::write_in_batches(
               store, std::span<Question>(questions),
               [&](store::StoreLock& lock, const Question& q) -> Result<std::uint64_t> {
                 // A question answered or dismissed before stays closed and is not asked again,
                 // so it is not counted as raised.
                 KELM_TRY(auto id, open_gap(lock, account_text, q.subject, q.text));
                 KELM_TRY(const bool open, gap_is_open(lock, account_text, id));
                 return std::uint64_t{open ? 1u : 0u};
               }));
  return report;
}

}  // namespace kelm::memory
