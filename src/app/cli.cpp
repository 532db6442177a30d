/*
 * Turns the argument list into a CommandLine in one pass from left to right, and holds the texts
 * for help and version. An option that takes a value moves the loop's index onto that value, so
 * the next turn starts at the argument after it. The first argument that does not fit ends the
 * parse with its message, and no partly filled result is returned. When several mode options are
 * given, the last one decides the mode.
 */
#include "app/cli.h"

#include <charconv>
#include <cstdint>

#include "app/build_settings.h"

namespace kelm::app {

namespace {

// The value of a limit's option: a whole number of milliseconds above 0.
Result<std::chrono::milliseconds> limit_value(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& option = args[i];
  if (i + 1 >= args.size()) return fail(option + " needs a number of milliseconds");
  const std::string& text = args[++i];
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Text without a leading number, or a number too large for 64 bits, sets ec; "3s" reads as 3 but
  // leaves end short of the text's end; "0" and "-5" are read in full and fail for being below 1.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1) {
    return fail(option + " takes a whole number of milliseconds above 0, not \"" + text + "\"");
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.mode = Mode::kHelp;
    } else if (arg == "--version" || arg == "-V") {
      line.mode = Mode::kVersion;
    } else if (arg == "--serve") {
      line.mode = Mode::kServe;
    } else if (arg == "--calls") {
      line.mode = Mode::kCalls;
    } else if (arg == "--call") {
      if (i + 1 >= args.size()) return fail("--call needs a command name");
      line.mode = Mode::kCall;
      line.call_name = args[++i];
      line.call_args = "{}";
      // The JSON may be left out: in "--call session --port 80" the next argument starts with two
      // dashes, so call_args stays "{}" and --port is read as an option on the next turn. Anything
      // else in that place is taken as it stands, without a check here that it is JSON.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) line.call_args = args[++i];
    } else if (arg == "--port") {
      if (i + 1 >= args.size()) return fail("--port needs a number");
      const std::string& text = args[++i];
      int port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      // 0 is refused although it is the field's default, so a free port is asked for by leaving
      // the option out.
      if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return fail("--port takes a number from 1 to 65535, not \"" + text + "\"");
      }
      line.port = port;
    } else if (arg == "--model-wait-ms") {
      KELM_TRY(line.limits.model_call, limit_value(args, i));
    } else if (arg == "--quest-run-limit-ms") {
      KELM_TRY(line.limits.quest_run, limit_value(args, i));
    } else if (arg == "--imap-idle-ms") {
      KELM_TRY(line.limits.imap_idle, limit_value(args, i));
    } else if (arg.size() > 1 && arg.front() == '-') {
      // Started by mistake with a misspelt option, the program would open the window or serve
      // the page as if nothing were wrong.
      return fail("unknown option \"" + arg + "\"");
    } else {
      // A lone "-" lands here too, because the option test above wants more than one character.
      line.rest.push_back(arg);
    }
  }
  return line;
}

std::string help_text() {
  // The built-in limits are written into this text by hand, so a change to one of them has to be
  // repeated here.
  return "Kelm " + std::string(build::kVersion) +
         " - a desktop assistant for your mail\n"
         "\n"
         "Usage:\n"
         "  kelm                    open the window (serve mode when there is no display)\n"
         "  kelm --serve [--port N] serve the page on 127.0.0.1; the first line printed is the address to open\n"
         "  kelm --call NAME [JSON] run one command as the page would and print its answer as JSON lines\n"
         "  kelm --calls            run commands read as JSON lines {\"id\",\"cmd\",\"args\"} from standard input\n"
         "  kelm --version          print the version\n"
         "  kelm --help             print this text\n"
         "\n"
         "Limits in place of the built-in ones, in milliseconds, with any of the above:\n"
         "  --model-wait-ms N       how long a model call may go unanswered (3 minutes)\n"
         "  --quest-run-limit-ms N  how long a quest's agent may work in one run (40 minutes)\n"
         "  --imap-idle-ms N        how long a mailbox's signed-in session is kept unused (5 minutes)\n"
         "\n"
         "Signing in needs a Kelm account: \"Sign in\" opens your browser, which comes back to the running\n"
         "Kelm by its own link (registered with your desktop at every start).\n"
         "Without an account, start it with KELM_LOCAL_ONLY=1: everything then stays on this machine\n"
         "(the index, the agents, the attached folder, the model) and nothing asks you to sign in.\n"
         "A second start while Kelm runs hands over to the running one and says where it is.\n";
}

std::string version_text() { return "kelm " + std::string(build::kVersion) + "\n"; }

}  // namespace kelm::app
