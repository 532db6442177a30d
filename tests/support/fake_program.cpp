/*
 * Places a fake program in a folder, tells it what to do and reads back what it saw. The test and
 * the program share nothing but hidden files beside the executable: the script goes out as one
 * JSON document, and the records come back as one JSON object per line. Output text and recorded
 * input travel as base64, because JSON strings cannot hold arbitrary bytes.
 */
#include "support/fake_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "support/base64.h"

namespace kelm::support {
namespace {

// For bin/claude and ".script.json" this gives bin/.claude.script.json. The program builds the
// same names from its own path, so both sides must change together.
std::filesystem::path sidecar(const std::filesystem::path& executable, std::string_view suffix) {
  return executable.parent_path() / ("." + executable.filename().string() + std::string(suffix));
}

// The program compares these words literally, here and in the two functions below. A switch
// without a default lets the compiler warn when an enumerator is added and not handled.
std::string to_string(Stream stream) {
  switch (stream) {
    case Stream::Out:
      return "out";
    case Stream::Err:
      return "err";
  }
  return "out";
}

std::string to_string(Ending ending) {
  switch (ending) {
    case Ending::Exit:
      return "exit";
    case Ending::HangUntilKilled:
      return "hang";
  }
  return "exit";
}

std::string to_string(InputUse input) {
  switch (input) {
    case InputUse::ReadToEnd:
      return "read";
    case InputUse::Ignore:
      return "ignore";
  }
  return "read";
}

nlohmann::json to_json(const Behaviour& behaviour) {
  nlohmann::json output = nlohmann::json::array();
  for (const auto& piece : behaviour.output) {
    nlohmann::json entry = {{"stream", to_string(piece.stream)},
                             {"text_base64", to_base64(piece.text)},
                             {"pause_ms", piece.pause_before.count()}};
    // Optional settings are left out when unset, since the program acts on the mere presence of
    // the key.
    if (piece.mcp_request) entry["mcp_request"] = *piece.mcp_request;
    if (piece.wait_for) entry["wait_for"] = piece.wait_for->string();
    output.push_back(std::move(entry));
  }
  return {{"output", std::move(output)},
          {"exit_code", behaviour.exit_code},
          {"ending", to_string(behaviour.ending)},
          {"input", to_string(behaviour.input)}};
}

Result<std::string> decoded(const std::string& text) {
  auto bytes = from_base64(text);
  if (!bytes) return fail("a fake program's record holds broken base64");
  return std::move(*bytes);
}

// A missing key or a value of the wrong type throws inside the JSON library. The catch turns that
// into a failed Result, so callers have one way of seeing errors.
Result<Invocation> read_invocation(const std::string& line) {
  try {
    const auto record = nlohmann::json::parse(line);
    Invocation invocation;
    invocation.call = record.at("call").get<int>();
    invocation.argv = record.at("argv").get<std::vector<std::string>>();
    invocation.environment = record.at("env").get<Environment>();
    invocation.working_dir = record.at("cwd").get<std::string>();
    KELM_TRY(invocation.input, decoded(record.at("stdin_base64").get<std::string>()));
    if (record.contains("files")) {
      for (const auto& [argument, contents] : record.at("files").items()) {
        KELM_TRY(invocation.files[argument], decoded(contents.get<std::string>()));
      }
    }
    return invocation;
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("a fake program's record is unreadable: ") + error.what());
  }
}

}  // namespace

std::filesystem::path fake_program_binary() { return KELM_FAKE_PROGRAM_PATH; }

// `name` is read for executable_ before it is moved into name_. That order comes from the
// declaration of the members in the class, not from this list.
FakeProgram::FakeProgram(std::filesystem::path bin_dir, std::string name)
    : executable_(bin_dir / name), name_(std::move(name)) {
  std::error_code error;
  std::filesystem::create_directories(bin_dir, error);
  // A copy (or a hard link), never a symbolic link: the program finds its script beside the file
  // it was started from, which /proc/self/exe would resolve through a symbolic link.
  if (!error) std::filesystem::create_hard_link(fake_program_binary(), executable_, error);
  // A hard link cannot cross file systems, so a copy is the second choice. A failure to create the
  // folder also leads here, and the copy then reports it.
  if (error) {
    error.clear();
    std::filesystem::copy_file(fake_program_binary(), executable_,
                               std::filesystem::copy_options::overwrite_existing, error);
  }
  if (error) {
    ADD_FAILURE() << "cannot place the fake program " << executable_.string() << ": "
                  << error.message();
    return;
  }
  // The program gives up when it finds no script, so a default one is written at once.
  script(Behaviour{});
}

void FakeProgram::script(const Behaviour& behaviour) { script(std::vector<Behaviour>{behaviour}); }

void FakeProgram::script(const std::vector<Behaviour>& runs) {
  nlohmann::json script = {{"runs", nlohmann::json::array()}};
  for (const auto& run : runs) script["runs"].push_back(to_json(run));
  // The program rejects an empty list of runs, so an empty list becomes one default run.
  if (runs.empty()) script["runs"].push_back(to_json(Behaviour{}));
  // Written aside and renamed, so a run starting meanwhile reads the old script or the new one.
  const auto file = sidecar(executable_, ".script.json");
  const auto draft = sidecar(executable_, ".script.json.draft");
  {
    // The block ends the stream's life, and so flushes and closes the draft, before the rename
    // below puts it in place.
    std::ofstream stream(draft, std::ios::trunc);
    // The replace handler keeps dump from throwing when a request body or a path is not valid
    // UTF-8.
    stream << script.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!stream) ADD_FAILURE() << "cannot write " << draft.string();
  }
  std::error_code error;
  std::filesystem::rename(draft, file, error);
  if (error) ADD_FAILURE() << "cannot write " << file.string() << ": " << error.message();
}

Result<std::vector<Invocation>> FakeProgram::invocations() const {
  std::vector<Invocation> invocations;
  const auto file = sidecar(executable_, ".calls.jsonl");
  std::error_code error;
  // A program that has not run yet has no record file, which means no runs and is not an error.
  if (!std::filesystem::exists(file, error)) return invocations;
  KELM_TRY(const std::string text, read_text_file(file));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    KELM_TRY(auto invocation, read_invocation(line));
    invocations.push_back(std::move(invocation));
  }
  // A run takes its number at the start but is recorded after it has read its input. Run 0 may
  // still wait for input when run 1 is already recorded, so the lines can stand in another order
  // than the starts.
  std::sort(invocations.begin(), invocations.end(),
            [](const Invocation& a, const Invocation& b) { return a.call < b.call; });
  return invocations;
}

}  // namespace kelm::support
