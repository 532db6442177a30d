#pragma once
// Where the mail server's CPU goes in one body pass: the program's own IMAP session replays what a
// pass sends once its mailbox is listed (sign-in, CAPABILITY, LIST, the new-mail EXAMINE and
// SEARCH of each folder, then the body queue, newest first, with an EXAMINE at every change of
// folder), and the server's CPU is read from /proc around each step. Beside it, for scale: the
// next bodies of the queue taken one folder after the other, the windows of the flag sweep and
// the list walk, which run once a day and once per folder generation, and the opening of the next
// passes in the session kept from the pass before and in a new one.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"
#include "ingest_bench_corpus.h"
#include "support/dovecot.h"

namespace kelm::bench {

// One kind of step: how often the replayed pass took it and the server's CPU it cost in all.
struct ServerStep {
  std::string what;
  std::size_t count = 0;
  double milliseconds = 0;
};

struct ServerSteps {
  std::vector<ServerStep> before_queue;  // sign-in to the last new-mail search
  std::vector<ServerStep> queue;         // the body queue: folder changes and fetches
  std::vector<ServerStep> grouped;       // the next bodies, each folder's in one run
  std::vector<ServerStep> sweeps;        // one window of each periodic sweep, for scale
  // The opening of the next passes, to their last new-mail search: each in the session the pass
  // before it used, and each in a session of its own.
  std::vector<ServerStep> next_kept;
  std::vector<ServerStep> next_new;
  std::size_t next_passes = 0;
  std::size_t bodies = 0;
};

// Replays a pass of `queue` bodies (and then the next `queue`, grouped) over the newest messages of
// `mail` (as seeded for `user`) and measures each step. The server's master process is
// `server.pid()`; nothing else may talk to the server meanwhile.
Result<ServerSteps> measure_server_steps(const support::Dovecot& server, const std::string& user,
                                         const std::string& password,
                                         const std::vector<BenchMail>& mail, std::size_t queue);

// The server's whole CPU time so far, in seconds, once the connections of its last client have
// ended: user and system time of `master` and every process under it, with what their reaped
// children spent. The long-lived helpers (log, config, auth, anvil, stats) are in the sum too, as a
// provider pays for them as well. A connection's own processes end with it; a process still
// running, or a zombie not yet reaped, moves from its own figures to its parent's between two
// reads of /proc, so the sum is read only once no imap or imap-login process is left.
Result<double> settled_server_cpu(pid_t master);

}  // namespace kelm::bench
