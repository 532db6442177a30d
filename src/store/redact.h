#pragma once
// What keeps secrets out of the debug-call log: masking of credentials inside recorded texts, and
// the list of the maker's hosts, whose calls carry the founder's account data and are recorded
// without bodies.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::store {

// The text that stands where a secret was.
inline constexpr std::string_view kRedactedMark = "[redacted]";

// Masks credentials in a request line, header block, query string, form or JSON body, or an error
// text: the values of credential headers ("Authorization: …", "x-api-key: …", cookies), "Bearer"
// and "Basic" credentials, credential parameters ("access_token=…", "password=…", "key=…"),
// credential members of JSON ("refresh_token": "…", also inside JSON carried as an escaped string),
// and provider keys written out ("sk-…"). Everything else is kept as it was.
std::string mask_secrets(std::string_view text);

// The maker's hosts, as the configuration names them (both account environments, the update host,
// loopback redirections of tests). Compared lower-case without a trailing dot; an entry covers the
// host itself and every subdomain of it.
class MakerHosts {
 public:
  MakerHosts() = default;
  explicit MakerHosts(const std::vector<std::string>& hosts);

  // host as a writer records it, possibly followed by ":" and a port ("api.kelm.example:443",
  // "[::1]:8080"). An empty host is never the maker's.
  bool contains(std::string_view host) const;
  bool empty() const { return hosts_.empty(); }

 private:
  std::vector<std::string> hosts_;
};

}  // namespace kelm::store
