#pragma once
// The morning brief and the founder narrative as this computer stores them (JSON text in
// `generated_docs`, in the shape the account's generated-content sync takes), the brief and the
// narrative corrections as the account service sends them, and the presentation of a stored brief
// as the service's `Brief`. Readers take members in any order, skip unknown ones and refuse a
// member given twice; writers write compact JSON in the fixed member order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/result.h"
#include "core/time.h"
#include "index/records.h"

namespace kelm::store {
class Store;
class StoreLock;
}

namespace kelm::cloud {

// How far one source was read; written as its name.
enum class ReadingState : std::uint8_t { kComplete, kPartial, kStale, kUnavailable, kNotChecked };
std::string_view to_string(ReadingState state);

struct SourceCoverage {
  ReadingState reading = ReadingState::kNotChecked;
  std::uint64_t items = 0;
  std::optional<std::string> reason;  // left out when none
  std::optional<std::string> as_of;   // left out when none
};

struct BriefCoverage {
  SourceCoverage owed;
  SourceCoverage mail;
  SourceCoverage calendar;
  SourceCoverage tasks;
};

// The prompt version every brief this program writes carries; a brief stored with another one was
// written by an older program and is written again.
inline constexpr std::string_view kBriefPromptVersion = "kelm-desktop-brief-3";

// One morning brief as stored for a local day.
struct BriefData {
  std::optional<std::string> headline;
  std::string content;
  std::string model;
  std::optional<std::string> prompt_version;
  std::optional<BriefCoverage> coverage;  // member left out when none
};

// The founder narrative; sections are written in ascending byte order of their keys.
struct NarrativeData {
  std::string content;
  std::map<std::string, std::string> sections;
  std::int64_t version = 0;
  double confidence = 0;
};

// A brief as the service gives it, or presented from this computer's store ("local:" + date).
struct Brief {
  std::string id;
  std::string for_date;
  std::optional<std::string> headline;
  std::string content;
  std::string generated_at;
  bool is_today = false;
  std::optional<BriefCoverage> coverage;
  // Set for a brief of this computer when what it read has moved on since: what happened after it
  // was written ("a mailbox was connected"), as the page says it after "written before". Left out
  // when the brief still holds.
  std::optional<std::string> written_before;
};

struct BriefEnvelope {
  std::optional<Brief> brief;  // absent or null: the service has no brief
};

struct Correction {
  std::string topic;
  std::string insight;
  std::string source;
  std::string learned_at;
};

struct CorrectionsPage {
  std::vector<Correction> corrections;
  std::optional<std::string> latest_at;
  bool has_more = false;  // absent or null: false
};

const JsonEnum<ReadingState>& json_shape(const ReadingState*);
const JsonFields<SourceCoverage>& json_fields(const SourceCoverage*);
const JsonFields<BriefCoverage>& json_fields(const BriefCoverage*);
const JsonFields<BriefData>& json_fields(const BriefData*);
// The page's brief: headline null when absent, coverage left out when absent.
const JsonFields<Brief>& json_fields(const Brief*);
const JsonRecord<BriefEnvelope>& json_shape(const BriefEnvelope*);
const JsonRecord<Correction>& json_shape(const Correction*);
const JsonRecord<CorrectionsPage>& json_shape(const CorrectionsPage*);
// Sections in ascending byte order of their keys; a confidence that is not finite as null.
const JsonOut<NarrativeData>& json_out(const NarrativeData*);

std::string write_brief_data(const BriefData& brief);
Result<BriefData> read_brief_data(std::string_view text);
std::string write_narrative_data(const NarrativeData& narrative);
Result<NarrativeData> read_narrative_data(std::string_view text);

// The reply body of "/v1/brief".
Result<BriefEnvelope> parse_brief_envelope(std::string_view body);

// The brief stored for the local day `date` ("YYYY-MM-DD") presented as a `Brief`: none without
// a row; the reader's text when the stored data does not read. Its `generated_at` is when it was
// last written, which a brief written again that day moves on. Runs inside the caller's lock hold.
Result<std::optional<Brief>> load_brief_for_date(store::StoreLock& lock, std::string_view date);

// How fresh this computer's mail is for the brief: the mailbox account's own connected mailbox,
// else the cloud mailbox's last pass (`last_pass_at`).
SourceCoverage mail_coverage(const std::optional<std::string>& mailbox,
                             const std::vector<index::MailAccountRow>& connected,
                             const std::optional<std::string>& last_pass_at, TimePoint now);

// What has happened since a brief was written that its reading of the mail depended on: a
// mailbox connected after one written without any, the mailbox read after one written before
// it was, or every conversation read after one written while some waited. None while it holds.
// Takes the store lock itself, so it is never called inside a hold.
Result<std::optional<std::string>> brief_written_before(store::Store& store,
                                                        const BriefCoverage& read, TimePoint now);

}  // namespace kelm::cloud
