#pragma once
// The ingest driver: reads one mailbox's source into the mail index in fixed stages (new mail,
// store, classify, body queue, flag sweep, list walk, chains, cursor), sending progress events on
// an optional channel. The source only reads; every write happens here, each store call under
// the store lock for its own length and never while the server is awaited.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "index/records.h"
#include "ingest/ingest_progress.h"
#include "ingest/mail_source.h"
#include "store/store.h"

namespace kelm::ingest {

// Reads the mailbox; the report, or the error sentence of the stage that ended the pass (already
// sent as a "trouble" event).
boost::asio::awaitable<Result<IngestReport>> run_ingest_pass(MailSource& source,
                                                             const ProgressChannel& channel,
                                                             const index::MailAccountRow& account,
                                                             store::Store& store);

// Sends the trouble event and answers the error, its kind kept, so a stage can end the pass with it.
Error ingest_trouble(const ProgressChannel& channel, std::string_view step, Error error);

// Adds the trimmed, lower-cased address unless it is empty or already present.
void push_unique_lowercase(std::vector<std::string>& list,
                           const std::optional<std::string>& address);

}  // namespace kelm::ingest
