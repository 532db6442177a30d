#pragma once
// The index of a data folder that cannot be written (a read-only mount, a folder or file without
// write permission): opened read-only so that what it holds can still be read, with writes and
// the program's start saying what is wrong and what to do. open_store comes here by itself.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// A write on such a store answers kReadOnlyStore (store/sqlite.h), as one on any connection
// whose file stops being writable does.

// The operating system's reason why the database file at path, or its folder, cannot be written;
// none when both can.
std::optional<std::string> cannot_write(const std::filesystem::path& path);

// Opens the index at path without writing, cause being cannot_write's reason. Fails with "cannot
// open index: " and a sentence naming the folder and what to do when there is no index yet, when
// it was written by an older version (it cannot be migrated), or when SQLite cannot read it. The
// start-up clean-ups of open_store are left to the next writable start.
Result<std::unique_ptr<Store>> open_read_only(const std::filesystem::path& path,
                                              const std::string& cause);

// The path as a "file:" URI with the given query ("mode=ro"), every byte of it but the
// unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

// For a store opened read-only, the sentence that says so and what to do; none for one that
// writes.
std::optional<std::string> read_only_note(Store& store);

}  // namespace kelm::store
