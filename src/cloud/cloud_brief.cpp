#include "cloud/cloud_brief.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/record_writing.h"
#include "core/json_writer.h"
#include "index/accounts.h"
#include "index/mail_queries.h"
#include "store/settings.h"

namespace kelm::cloud {

namespace {

// The narrative as read before its sections are checked: a map of texts has no shape of its own.
struct RawNarrative {
  std::string content;
  nlohmann::json sections;
  std::int64_t version = 0;
  double confidence = 0;
};

const JsonRecord<RawNarrative>& json_shape(const RawNarrative*) {
  static const auto shape = JsonRecord<RawNarrative>("struct NarrativeData")
                                .field("content", &RawNarrative::content)
                                .field("sections", &RawNarrative::sections)
                                .field("version", &RawNarrative::version)
                                .field("confidence", &RawNarrative::confidence);
  return shape;
}

// Coverage, and a source's reason and time, are left out when none.

void set_has_more(CorrectionsPage& page, std::optional<bool> value) {
  page.has_more = value.value_or(false);
}

}  // namespace

std::string_view to_string(ReadingState state) {
  switch (state) {
    case ReadingState::kComplete:
      return "complete";
    case ReadingState::kPartial:
      return "partial";
    case ReadingState::kStale:
      return "stale";
    case ReadingState::kUnavailable:
      return "unavailable";
    case ReadingState::kNotChecked:
      return "not_checked";
  }
  return "not_checked";
}

const JsonEnum<ReadingState>& json_shape(const ReadingState*) {
  static const JsonEnum<ReadingState> shape(
      "enum ReadingState", {"complete", "partial", "stale", "unavailable", "not_checked"});
  return shape;
}

const JsonFields<SourceCoverage>& json_fields(const SourceCoverage*) {
  static const auto fields = JsonFields<SourceCoverage>("SourceCoverage")
                                 .field("reading", &SourceCoverage::reading)
                                 .field("items", &SourceCoverage::items)
                                 .field("reason", &SourceCoverage::reason, {}, kOmitAbsent)
                                 .field("as_of", &SourceCoverage::as_of, {}, kOmitAbsent);
  return fields;
}

const JsonFields<BriefCoverage>& json_fields(const BriefCoverage*) {
  static const auto fields = JsonFields<BriefCoverage>("BriefCoverage")
                                 .field("owed", &BriefCoverage::owed)
                                 .field("mail", &BriefCoverage::mail)
                                 .field("calendar", &BriefCoverage::calendar)
                                 .field("tasks", &BriefCoverage::tasks);
  return fields;
}

const JsonFields<BriefData>& json_fields(const BriefData*) {
  static const auto fields = JsonFields<BriefData>("BriefData")
                                 .field("headline", &BriefData::headline)
                                 .field("content", &BriefData::content)
                                 .field("model", &BriefData::model)
                                 .field("prompt_version", &BriefData::prompt_version)
                                 .field("coverage", &BriefData::coverage, {}, kOmitAbsent);
  return fields;
}

const JsonFields<Brief>& json_fields(const Brief*) {
  static const auto fields = JsonFields<Brief>("Brief")
                                 .field("id", &Brief::id)
                                 .field("for_date", &Brief::for_date)
                                 .field("headline", &Brief::headline)
                                 .field("content", &Brief::content)
                                 .field("generated_at", &Brief::generated_at)
                                 .field("is_today", &Brief::is_today)
                                 .field("coverage", &Brief::coverage, {}, kOmitAbsent)
                                 .field("written_before", &Brief::written_before, {}, kOmitAbsent);
  return fields;
}

const JsonRecord<BriefEnvelope>& json_shape(const BriefEnvelope*) {
  static const auto shape =
      JsonRecord<BriefEnvelope>("struct BriefEnvelope").field("brief", &BriefEnvelope::brief);
  return shape;
}

const JsonRecord<Correction>& json_shape(const Correction*) {
  static const auto shape = JsonRecord<Correction>("struct Correction")
                                .field("topic", &Correction::topic)
                                .field("insight", &Correction::insight)
                                .field("source", &Correction::source)
                                .field("learned_at", &Correction::learned_at);
  return shape;
}

const JsonRecord<CorrectionsPage>& json_shape(const CorrectionsPage*) {
  static const auto shape = JsonRecord<CorrectionsPage>("struct CorrectionsPage")
                                .field("corrections", &CorrectionsPage::corrections)
                                .field("latest_at", &CorrectionsPage::latest_at)
                                .setter<std::optional<bool>>("has_more", &set_has_more);
  return shape;
}

const JsonOut<NarrativeData>& json_out(const NarrativeData*) {
  static const auto shape = JsonOut<NarrativeData>("NarrativeData")
                                .field("content", &NarrativeData::content)
                                .field("sections", &NarrativeData::sections)
                                .field("version", &NarrativeData::version)
                                .field("confidence", &NarrativeData::confidence);
  return shape;
}

std::string write_brief_data(const BriefData& brief) { return compact_json(write_json(brief)); }

Result<BriefData> read_brief_data(std::string_view text) { return read_json_text<BriefData>(text); }

std::string write_narrative_data(const NarrativeData& narrative) {
  return compact_json(write_json(narrative));
}

Result<NarrativeData> read_narrative_data(std::string_view text) {
  KELM_TRY(RawNarrative raw, read_json_text<RawNarrative>(text));
  if (!raw.sections.is_object()) {
    return fail("invalid type: " + describe_json_value(raw.sections) +
                ", expected an object of texts");
  }
  NarrativeData out;
  out.content = std::move(raw.content);
  out.version = raw.version;
  out.confidence = raw.confidence;
  for (auto& [key, value] : raw.sections.items()) {
    if (!value.is_string()) {
      return fail("invalid type: " + describe_json_value(value) + ", expected a string in section `" + key + "`");
    }
    out.sections[key] = value.get<std::string>();
  }
  return out;
}

Result<BriefEnvelope> parse_brief_envelope(std::string_view body) {
  return read_json_text<BriefEnvelope>(body);
}

Result<std::optional<Brief>> load_brief_for_date(store::StoreLock& lock, std::string_view date) {
  KELM_TRY(auto row, index::load_generated_doc(lock, "brief", date));
  if (!row) return std::optional<Brief>();
  KELM_TRY(BriefData data, read_brief_data(row->data));
  Brief brief;
  brief.id = "local:" + row->id;
  brief.for_date = row->for_date.value_or(row->id);
  brief.headline = std::move(data.headline);
  brief.content = std::move(data.content);
  // The row keeps the instant it was first written; the brief the founder reads is the last one.
  brief.generated_at = row->updated_at;
  brief.is_today = true;
  brief.coverage = std::move(data.coverage);
  return std::optional<Brief>(std::move(brief));
}

SourceCoverage mail_coverage(const std::optional<std::string>& mailbox,
                             const std::vector<index::MailAccountRow>& connected,
                             const std::optional<std::string>& last_pass_at, TimePoint now) {
  constexpr auto kFreshMail = std::chrono::seconds(43200);
  SourceCoverage out;
  out.reading = ReadingState::kNotChecked;
  if (!mailbox) {
    out.reason = "no mailbox is connected";
    return out;
  }
  std::optional<std::string> last;
  std::size_t others = 0;
  bool matched = false;
  for (const auto& row : connected) {
    if (row.id == *mailbox) {
      matched = true;
      last = row.last_sync_at;
    } else {
      ++others;
    }
  }
  if (!matched) last = last_pass_at;
  if (!last) {
    out.reason = "the mailbox has not been read yet";
    return out;
  }
  out.as_of = *last;
  auto at = parse_rfc3339(*last);
  if (!at) {
    out.reading = ReadingState::kNotChecked;
    out.reason = "the mailbox's last read time is unreadable";
  } else if (now - *at > kFreshMail) {
    out.reading = ReadingState::kStale;
    out.reason = "the mailbox has not been read since yesterday";
  } else if (others == 1) {
    out.reading = ReadingState::kPartial;
    out.reason = "one other connected mailbox was not read";
  } else if (others > 1) {
    out.reading = ReadingState::kPartial;
    out.reason = fmt::format("{} other connected mailboxes were not read", others);
  } else {
    out.reading = ReadingState::kComplete;
  }
  return out;
}

Result<std::optional<std::string>> brief_written_before(store::Store& store,
                                                        const BriefCoverage& read, TimePoint now) {
  using Before = std::optional<std::string>;
  KELM_TRY(auto mailbox, index::mail_account(store));
  // Without a mailbox nothing the brief could have read has moved on.
  if (!mailbox) return Before();
  // What is owed goes unchecked only when no mailbox was connected.
  if (read.owed.reading == ReadingState::kNotChecked) return Before("a mailbox was connected");
  if (read.mail.reading == ReadingState::kNotChecked) {
    KELM_TRY(auto connected, index::list_mail_accounts(store));
    KELM_TRY(auto last_pass, store::load_setting(store, store::kEmailsLastPassAt));
    if (mail_coverage(mailbox, connected, last_pass, now).reading != ReadingState::kNotChecked) {
      return Before("your mail was read");
    }
  }
  // What is owed was partly read while conversations waited; once none waits it is known whole.
  // Counted as the mail view counts what is left, so the two never disagree.
  if (read.owed.reading == ReadingState::kPartial) {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto left, index::chain_coverage(lock, *mailbox, index::Coverage::kExtraction));
    if (left.waiting == 0) return Before("Kelm had read your conversations");
  }
  return Before();
}

}  // namespace kelm::cloud
