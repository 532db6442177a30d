// Command arguments as the page sends them: a call in the wire format, its command found in the
// gathered table, and its arguments read through the argument record of that command's row with
// read_args, the same reading the dispatcher does before a body runs. Bodies themselves do not run
// here: they reach the store, the keyring and the network.
//
// Every input is also taken as the transports take it, as a page's frame and as a line of the
// headless driver, and its answer is checked against the id the text shows: a call whose text
// shows its id must be answered under that id, or the caller waits on it for good. An answer
// without it ends the run as a crash does. What the text shows is told here without the program's
// own scan, by a plain reading of the text up to the first thing that is not JSON.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The id of the outer object as a lenient reading sees it before the text stops being JSON: the
// one "id" member of the outer object, when its value is a finite number or a string. A member
// "id" given twice, or one that may be given again in the part of the text that cannot be read,
// shows no id: which of them the caller meant cannot be told.
class ShownId : public nlohmann::json_sax<nlohmann::json> {
 public:
  static std::optional<nlohmann::json> of(std::string_view text) {
    ShownId sax;
    const bool whole = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                                 /*strict=*/true);
    if (sax.ids_ != 1 || !sax.id_) return std::nullopt;
    if (!whole) {
      // The unread rest might name the member once more, spelt plainly or with escapes.
      const std::string_view rest = text.substr(std::min(sax.stopped_at_, text.size()));
      if (rest.find("id") != std::string_view::npos || rest.find('\\') != std::string_view::npos) {
        return std::nullopt;
      }
    }
    return sax.id_;
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool b) override { return value(b); }
  bool number_integer(number_integer_t n) override { return value(n); }
  bool number_unsigned(number_unsigned_t n) override { return value(n); }
  bool number_float(number_float_t n, const string_t&) override {
    return std::isfinite(n) ? value(n) : value(nullptr);
  }
  bool string(string_t& s) override { return value(s); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    awaiting_id_ = depth_ == 1 && name == "id";
    if (awaiting_id_) ++ids_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    stopped_at_ = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // A value in the outer object's "id" member: kept when it is a number or a string.
  bool value(nlohmann::json v) {
    if (awaiting_id_ && (v.is_number() || v.is_string())) id_ = std::move(v);
    awaiting_id_ = false;
    return true;
  }
  bool open() {
    awaiting_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  int ids_ = 0;
  bool awaiting_id_ = false;
  std::optional<nlohmann::json> id_;
  std::size_t stopped_at_ = 0;
};

std::uint64_t g_with_id = 0;

void report_count() {
  std::fprintf(stderr, "fuzz: %llu inputs showed their id; every answer to them carried it\n",
               static_cast<unsigned long long>(g_with_id));
}

// The answer of one transport to the text, under the id the text shows.
void check_answered_under(std::string_view transport, std::string_view text,
                          const kelm::command::Received& received,
                          const std::optional<nlohmann::json>& shown) {
  const kelm::command::Json answered =
      received.call ? received.call->id : received.refusal.value("id", kelm::command::Json());
  if (!shown) return;
  if (answered != kelm::command::Json(*shown)) {
    std::fprintf(stderr,
                 "fuzz: the %.*s answer %s does not carry the id %s that the text %s shows\n",
                 static_cast<int>(transport.size()), transport.data(),
                 received.call ? "(a call)" : kelm::command::to_line(received.refusal).c_str(),
                 shown->dump().c_str(),
                 nlohmann::json(std::string(text))
                     .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     .c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool matches = table_matches();
  if (!matches) std::abort();
  static const bool counted = std::atexit(report_count) == 0;
  (void)counted;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<nlohmann::json> shown = ShownId::of(text);
  if (shown) ++g_with_id;
  check_answered_under("driver", text, kelm::command::receive_line(text), shown);
  const kelm::command::Received received = kelm::command::receive_frame(text);
  check_answered_under("page", text, received, shown);
  if (!received.call) return 0;

  const kelm::command::Invoke& invoke = *received.call;
  const kelm::command::Row* row = kelm::app::gathered_commands().find(invoke.cmd);
  // An unknown name still has its arguments read, by the record its hash picks.
  const Entry* chosen = &kEntries[std::hash<std::string>{}(invoke.cmd) % std::size(kEntries)];
  for (const Entry& e : kEntries) {
    if (row != nullptr && row->name == e.command) chosen = &e;
  }
  chosen->read(chosen->command, invoke.args);
  (void)kelm::command::to_line(kelm::command::result_message(invoke.id, true, invoke.args));
  return 0;
}
