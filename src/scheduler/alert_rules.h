#pragma once
// The few kinds of machine mail worth a banner, recognised by their subject, and the later
// messages that say such a matter is settled. The patterns are compiled once per process and
// shared read-only by every thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::store {
class Store;
}

namespace kelm::scheduler {

// In rule order: when several rules match a subject, the earliest kind wins. The first three are
// urgent: never held during focus hours, and shown before the others.
enum class AlertKind : std::uint8_t {
  kSecurity,
  kDown,
  kPaymentFailed,
  kBuildFailed,
  kExpiring,
  kOrder,
  kLead,
};

std::string_view alert_code(AlertKind kind);   // "security", "down", "payment_failed", …
std::string_view alert_title(AlertKind kind);  // the banner's title
std::string_view alert_why(AlertKind kind);    // why the notice was raised
bool alert_urgent(AlertKind kind);

// Only a message of class "notification" or "transactional" is tested.
std::optional<AlertKind> alert_kind(std::string_view noise_class, std::string_view subject);
std::optional<AlertKind> alert_kind_from_code(std::string_view code);
// The kinds among the texts, in order; texts that are no kind are left out.
std::vector<AlertKind> parse_notify_kinds(const std::vector<std::string>& codes);
// "2 × security alert" for each pair, in order.
std::vector<std::string> notify_kind_labels(const std::vector<std::pair<AlertKind, std::uint64_t>>& counts);

// The subject of the earliest later message (same thread or same sender, within 72 hours after
// the alert was received) that settles the alert; none when there is none, when the kind is never
// settled, when the received time does not read or when the store cannot be read.
std::optional<std::string> find_resolution(store::Store& store, AlertKind kind,
                                           std::string_view message_id,
                                           std::string_view thread_id,
                                           std::string_view from_email,
                                           std::string_view received_at);

}  // namespace kelm::scheduler
