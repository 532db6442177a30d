// Command arguments as the page sends them: a call in the wire format, its command found in the
// gathered table, and its arguments read through the argument record of that command's row with
// read_args, the same reading the dispatcher does before a body runs. Bodies themselves do not run
// here: they reach the store, the keyring and the network.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "app/command_table.h"
#include "app/diagnostics.h"
#include "app/settings_commands.h"
#include "app/shell_commands.h"
#include "app/updater.h"
#include "cloud/commands.h"
#include "command/row.h"
#include "command/wire.h"
#include "mail/commands.h"

namespace {

using ReadArgs = void (*)(std::string_view command, const nlohmann::json& args);
using NamesOf = std::string (*)();

template <class Args>
void read_as(std::string_view command, const nlohmann::json& args) {
  (void)kelm::command::read_args<Args>(command, args);
}

struct Entry {
  std::string_view command;
  ReadArgs read;
  NamesOf names;
};

template <class Args>
constexpr Entry entry(std::string_view command) {
  return {command, &read_as<Args>, &kelm::command::row_detail::args_names<Args>};
}

const Entry kEntries[] = {
    entry<kelm::cloud::CalendarArgs>("calendar"),
    entry<kelm::cloud::CloudChatArgs>("cloud_chat"),
    entry<kelm::cloud::IdArgs>("contact"),
    entry<kelm::cloud::PageArgs>("contacts"),
    entry<kelm::cloud::CreateTaskArgs>("create_task"),
    entry<kelm::cloud::PatchTaskArgs>("patch_task"),
    entry<kelm::cloud::IdArgs>("task"),
    entry<kelm::cloud::PageArgs>("tasks"),
    entry<kelm::mail::MailConnectImapArgs>("mail_connect_imap"),
    entry<kelm::mail::MailSyncArgs>("mail_sync_local"),
    entry<kelm::app::DebugCallsArgs>("debug_calls"),
    entry<kelm::app::ReportArgs>("report_send"),
    entry<kelm::app::SetIntegrationArgs>("set_integration"),
    entry<kelm::app::OpenExternalArgs>("open_external"),
    entry<kelm::app::InstallProgressArgs>("update_install"),
    entry<kelm::app::RunArgs>("cancel_run"),
    entry<kelm::app::SteerArgs>("steer_run"),
    entry<kelm::app::ApprovalArgs>("resolve_approval"),
};

// The rows must declare the records read here, or the target would fuzz the wrong reading.
bool table_matches() {
  const auto& table = kelm::app::gathered_commands();
  for (const Entry& e : kEntries) {
    const kelm::command::Row* row = table.find(e.command);
    if (row == nullptr || row->args != e.names()) {
      std::fprintf(stderr, "fuzz: the row of %.*s does not read the record this target reads\n",
                   static_cast<int>(e.command.size()), e.command.data());
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool matches = table_matches();
  if (!matches) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto invoke = kelm::command::read_invoke(text);
  if (!invoke) return 0;
  const kelm::command::Row* row = kelm::app::gathered_commands().find(invoke->cmd);
  // An unknown name still has its arguments read, by the record its hash picks.
  const Entry* chosen = &kEntries[std::hash<std::string>{}(invoke->cmd) % std::size(kEntries)];
  for (const Entry& e : kEntries) {
    if (row != nullptr && row->name == e.command) chosen = &e;
  }
  chosen->read(chosen->command, invoke->args);
  (void)kelm::command::to_line(kelm::command::result_message(invoke->id, true, invoke->args));
  return 0;
}
