#pragma once
// The rules that name a conversation chain: the normalised subject and its topic words, how common
// a word may be, the counterparty (party) of an address and of a thread, the chain key of a
// message and the title of a chain. Pure; every choice has a complete tie-break, so results never
// depend on the order in which a hash map is walked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelm::index {

// One message as the chain stage reads it.
struct ChainMessage {
  std::string account;
  std::string thread_id;
  std::optional<std::string> subject;
  std::string received_at;
  std::optional<std::string> chain_id;  // before this run
  std::string from_email;
  std::optional<std::string> to_emails;
  bool outbound = false;  // direction "out" or "outbound"
};

// Lower-cased, list tags and reply/forward prefixes dropped from the front, every character that
// is not a letter or digit a blank, single blanks between words.
std::string normalise_subject(std::string_view subject);
// The words of a normalised subject that can name a topic, distinct, in order of first appearance.
std::vector<std::string> topic_words(std::string_view normalised);
// None below 200 messages; else ceil(total * 0.02), at most 60.
std::optional<std::uint64_t> frequency_cap(std::uint64_t total);

// The registrable domain of an address, the whole address at a consumer mail service, the whole
// lower-cased text when it holds no "@".
std::string address_party(std::string_view address);
// What one message offers its thread as the thread's party: the address whose party it is, and
// its rank (0: the sender of mail received; 1: the first recipient holding "@" of mail sent, one
// address per line of `to_emails`; 2: the sender of mail sent to no such recipient). The address
// is a view into from_email or to_emails.
struct PartyOffer {
  int rank = 0;
  std::string_view address;
};
PartyOffer party_offer(bool outbound, std::string_view from_email,
                       std::optional<std::string_view> to_emails);
// Whether an offer of this rank, received at this instant and naming this party, beats the best
// one of its thread so far: the lower rank, then the earlier instant (text order), then the
// smaller party text.
bool party_offer_beats(int rank, std::string_view received_at, std::string_view party,
                       int best_rank, std::string_view best_received_at,
                       std::string_view best_party);
// The party of every thread: its earliest inbound sender's, else the first recipient of its
// earliest outbound message, else that message's own sender's. `thread_of[i]` numbers the thread
// of message i, each below `threads`; the answer holds the party of each numbered thread.
std::vector<std::string> numbered_thread_parties(const std::vector<ChainMessage>& messages,
                                                 const std::vector<std::uint32_t>& thread_of,
                                                 std::size_t threads);

// The allowed topic word with the highest count (ties: first in byte order) among `size` words
// given by place: `text(i)` the i-th word, `count(i)` its count over the messages, none above the
// cap; answers the chosen word's place, none when no word is allowed.
template <class Text, class Count>
std::optional<std::size_t> chosen_word_place(std::size_t size, Text&& text, Count&& count,
                                             std::optional<std::uint64_t> cap) {
  std::optional<std::size_t> chosen;
  std::uint64_t chosen_count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t n = count(i);
    if (cap && n > *cap) continue;
    if (!chosen || n > chosen_count || (n == chosen_count && text(i) < text(*chosen))) {
      chosen = i;
      chosen_count = n;
    }
  }
  return chosen;
}
// The key from that choice: "topic:" word ["@" party]; "thread:" + thread id without a subject or
// a chosen word.
std::string chain_key_of_word(bool has_subject, const std::string* chosen,
                              std::string_view thread_id, std::string_view party);
// The trimmed subject of the chain's newest message, else the key's topic word, else
// "(no subject)".
std::string chain_title(std::string_view key, const std::optional<std::string>& newest_subject);

}  // namespace kelm::index
