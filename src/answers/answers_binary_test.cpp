// Local answers end to end: questions put to the built kelm program with `kelm --call` and
// `kelm --calls`, as the chat view puts them, over a real store file seeded with mail, threads,
// conversations, obligations with decisions, agents, memory, notifications and activity facts.
// The program runs with TZ=UTC; the mail is dated relative to the real clock, at noon.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/task_runs.h"
#include "cloud/cloud_brief.h"
#include "core/time.h"
#include "index/messages.h"
#include "index/sync_rows.h"
#include "memory/memory_queries.h"
#include "platform/keychain.h"
#include "store/facts.h"
#include "store/store.h"
#include "support/kelm_process.h"
#include "support/store_file.h"
#include "support/temp_dir.h"

namespace kelm::answers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Month names are fixed here, not taken from a locale, and start at index 0, so a month number is
// reduced by one before the lookup.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Cuts the real clock down to midnight UTC. The program is run with TZ=UTC, so both sides mean the
// same day by "today".
date::sys_days utc_today() { return date::floor<date::days>(now()); }

// "YYYY-MM-DD" of the day `back` days before today (after it when negative).
std::string day_text(int back) {
  // A negative argument gives a day ahead: on 10 March, day_text(-2) is the 12th.
  return date::format("%F", utc_today() - date::days(back));
}
// The time of day is fixed, so the expected texts can say "12:00" whatever the hour of the run.
std::string noon(int back) { return day_text(back) + "T12:00:00.000Z"; }

// How the answers show noon of that day.
std::string shown(int back) {
  // Only today and yesterday have words; a coming day takes the date form as well. On 10 March
  // 2026, shown(-2) is "12 Mar" and shown(4) is "6 Mar".
  if (back == 0) return "today 12:00";
  if (back == 1) return "yesterday 12:00";
  const date::year_month_day day(utc_today() - date::days(back));
  const date::year_month_day today(utc_today());
  std::string text = fmt::format("{} {}", static_cast<unsigned>(day.day()),
                                 kMonths[static_cast<unsigned>(day.month()) - 1]);
  // The year is written only when it is not the current one. On 10 January 2026, shown(20) is "21
  // Dec 2025", so the expected texts hold at the turn of the year too.
  if (day.year() != today.year()) text += fmt::format(" {}", static_cast<int>(day.year()));
  return text;
}
// "%-d %b" of the day, as the range phrases write it.
std::string short_day(int back) {
  // Unlike shown(), this has no words for today or yesterday and never adds a year.
  const date::year_month_day day(utc_today() - date::days(back));
  return fmt::format("{} {}", static_cast<unsigned>(day.day()),
                     kMonths[static_cast<unsigned>(day.month()) - 1]);
}
std::int64_t days_since_2025_03_05() {
  // Message o1 has a fixed date, so its age grows with the real clock and must be computed for
  // each run. On 5 March 2026 it is 365.
  return (utc_today() - date::sys_days(date::year(2025) / date::March / date::day(5))).count();
}

// Expected in the answers that judge by the user's own sent mail: last_to, have_i_replied,
// did_they_reply and awaiting_their_reply.
const std::string kCaveat =
    "_Read off the threads — sent mail in this index carries no recipients, so \"to\" means \"in a "
    "thread they wrote in\"._";

// Gives each test its own temporary home, and with it its own database file. A test writes to that
// file first, through seed(), exec() or the store, and then starts the program, which reads the
// same file in a process of its own. Nothing is shared in memory: the file, the environment and
// the program's output are the links between the two sides.
class AnswersBinary : public ::testing::Test {
 protected:
  AnswersBinary() : env_(support::kelm_environment(dir_.path())) { env_["TZ"] = "UTC"; }

  std::filesystem::path database() const {
    // Has to be the place where the program itself looks under this home; otherwise the tests
    // would seed one file and the program would open another.
    return dir_ / "home/.local/share" / std::string(platform::keychain_service()) / "index.sqlite3";
  }
  void exec(std::string_view sql) { test::exec_on_file(database(), sql); }

  // Starts one program for one question, so a change to env_ or to the file takes effect from the
  // next call.
  ordered_json ask(const std::string& question) {
    return support::call_kelm(env_, "chat_local_answer", json{{"text", question}}, last_err_);
  }

  // Every question in one program, as the page sends them; answers by question.
  std::map<std::string, ordered_json> ask_all(const std::vector<std::string>& questions) {
    std::string input;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      // The id is the question's index in the list. It comes back with the result and is how the
      // answer finds its question again. Each call is one line of input.
      input += json{{"id", i}, {"cmd", "chat_local_answer"}, {"args", {{"text", questions[i]}}}}.dump() + "\n";
    }
    auto ran = support::run_kelm({"--calls"}, env_, input);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    std::map<std::string, ordered_json> answers;
    if (!ran) return answers;
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    for (const auto& line : ran->lines) {
      // The program may print lines of other kinds; those are passed over.
      if (line.value("t", "") != "result") continue;
      // Looked up by id, not by the order of the lines, so results may arrive in any order. `at`
      // throws if an id was never sent.
      answers[questions.at(line["id"].get<std::size_t>())] = line;
    }
    // The map is keyed by the question's text, so the questions of one batch must differ: two
    // equal ones would share an entry and this count would fall short.
    EXPECT_EQ(answers.size(), questions.size()) << ran->err;
    return answers;
  }

  // The answered and unanswered facts as "event name n ms?" lines, sorted.
  std::vector<std::string> answer_facts() {
    // In SQL, joining a text with NULL gives NULL, so a missing name or count is first turned into
    // "-". The duration differs from run to run, so only its presence is kept: a line reads
    // "answered starred 1 ms".
    auto rows = test::column_of_file(
        database(),
        "SELECT event || ' ' || COALESCE(name, '-') || ' ' || COALESCE(n, '-') || ' ' || "
        "CASE WHEN ms IS NULL THEN 'no-ms' ELSE 'ms' END FROM facts "
        "WHERE event IN ('answered', 'unanswered')");
    // Sorted so that a comparison does not depend on the order in which the facts were recorded.
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Fills the database with one small world whose numbers the expected answers repeat: 11
  // messages, 4 of them sent by the user, 3 conversations, 4 obligations of which one is settled,
  // 2 agents, 4 quests of this account and 2 task runs. Adding a row here changes the counts in
  // several answers. The store is closed when the function returns, before the program opens the
  // file.
  void seed() {
    auto opened = store::open_store(database());
    ASSERT_TRUE(opened) << opened.error();
    store::Store& store = **opened;
    std::vector<index::NewMessage> batch;
    // Appends a message that is read, incoming and without extras. The lines that set fields
    // through batch.back() change the message added last, so they must stay directly below its
    // add.
    auto add = [&](std::string id, std::string from, std::string name, std::string thread,
                   std::string at, std::string subject, std::string direction = "in") {
      index::NewMessage m;
      m.id = std::move(id);
      m.account = "imap-1";
      m.thread_id = std::move(thread);
      m.subject = std::move(subject);
      m.from_email = std::move(from);
      m.from_name = std::move(name);
      m.received_at = std::move(at);
      m.direction = std::move(direction);
      m.is_read = true;
      batch.push_back(std::move(m));
    };
    // The one message that is starred, has an attachment and has a snippet, so the answers about
    // those each give 1. The asterisks in its subject check that answers escape Markdown: the text
    // shows "\*v2\*", while summaries keep the plain form.
    add("a1", "ann@firm.example", "Ann Berg", "ta", noon(0), "Budget *v2*");
    batch.back().is_read = false;
    batch.back().is_starred = true;
    batch.back().has_attachments = true;
    batch.back().snippet = "See the numbers";
    // The user wrote in this thread three days ago and Ann wrote today, so the last word is hers
    // and the thread waits on the user.
    add("a2", "me@acme.com", "Me", "ta", noon(3), "Re: Budget", "out");
    // Here the order is the other way round: Bob wrote four days ago and the user three days ago,
    // so the thread waits on Bob.
    add("b1", "bob@other.example", "Bob Lind", "tb", noon(4), "Contract");
    add("b2", "me@acme.com", "Me", "tb", noon(3), "Re: Contract", "out");
    // Carl wrote once, then the user twice in a row, 8 and 6 days ago. That makes this the one
    // thread chased twice; its age is counted from the later message, hence "6 days ago".
    add("c1", "carl@firm.example", "Carl", "tc", noon(10), "Intro");
    add("c2", "me@acme.com", "Me", "tc", noon(8), "Re: Intro", "out");
    add("c3", "me@acme.com", "Me", "tc", noon(6), "Re: Intro", "out");
    // Unread like a1, so it belongs to the unread count of 2, but it is classed as marketing below
    // and so does not count as a person who wrote yesterday.
    add("n1", "news@letters.example", "Letters", "tn", noon(1), "Weekly");
    batch.back().is_read = false;
    // The oldest message. It sets the start of the mailbox's span and Ann's first contact. It also
    // makes a second thread where she has the last word, but one far too old for the 30-day list
    // of threads that wait on the user.
    add("o1", "ann@firm.example", "Ann Berg", "to", "2025-03-05T12:00:00.000Z", "Hello");
    // Two people share a first name, so "emails from dana" has to ask which one is meant and list
    // both as sources.
    add("d1", "dana@a.example", "Dana Smith", "td1", "2025-06-01T12:00:00.000Z", "Hi");
    add("d2", "dana@b.example", "Dana Jones", "td2", "2025-05-01T12:00:00.000Z", "Hey");
    auto stored = index::upsert_message(store, batch);
    ASSERT_TRUE(stored) << stored.error();
    std::string sql;
    // Collects statements instead of running them, so the whole script goes to the database in one
    // call under one lock.
    auto run = [&](const std::string& statement) { sql += statement + ";\n"; };
    // The four sent messages get no class. That leaves 7 classified ones, 6 human and 1 marketing,
    // which the answer shows as 85% and 14%: 85.7 and 14.3 with the fraction dropped.
    run("UPDATE messages SET noise_class = 'human' WHERE id IN ('a1', 'b1', 'c1', 'o1', 'd1', 'd2')");
    run("UPDATE messages SET noise_class = 'marketing' WHERE id = 'n1'");
    run(fmt::format(
        "INSERT INTO mail_accounts (id, provider, address, auth_ref, created_at, last_sync_at) "
        "VALUES ('imap-1', 'imap', 'me@acme.com', 'mail.imap-1', '2026-01-01T00:00:00.000Z', '{}')",
        day_text(0) + "T06:00:00.000Z"));
    // Only three threads get a conversation row, so the answers say "3 conversations" although the
    // mail has seven threads. The counts and last times must match the messages above, because
    // they are written by hand here.
    for (auto [key, title, count, last] :
         {std::tuple{"ta", "Budget", 2, noon(0)}, std::tuple{"tb", "Contract", 2, noon(3)},
          std::tuple{"tc", "Intro", 3, noon(6)}}) {
      run(fmt::format("INSERT INTO chains (id, account, key, title, message_count, last_message_at) "
                      "VALUES ('imap-1|thread:{0}', 'imap-1', 'thread:{0}', '{1}', {2}, '{3}')",
                      key, title, count, last));
    }
    // An empty due or due_raw is stored as NULL, which is what makes an obligation undated. The
    // texts are put into the SQL between quotes as they are, so they must not contain an
    // apostrophe.
    auto obligation = [&](std::string id, std::string chain, std::string action, std::string owed_by,
                          std::string ball, std::string due, std::string due_raw, int first_seen,
                          std::string evidence) {
      run(fmt::format(
          "INSERT INTO obligations (id, account, chain_id, action_text, evidence_quote, "
          "evidence_message_id, owed_by, ball_in_court, due_raw, due_at, confidence, first_seen_at, "
          "last_seen_at) VALUES ('{}', 'imap-1', 'imap-1|thread:{}', '{}', 'q', '{}', '{}', '{}', {}, "
          "{}, 0.9, '{}', '{}')",
          id, chain, action, evidence, owed_by, ball, due_raw.empty() ? "NULL" : "'" + due_raw + "'",
          due.empty() ? "NULL" : "'" + due + "'", noon(first_seen), noon(first_seen)));
    };
    // Due two days ahead and first seen 5 days ago: the user's own, open and not overdue.
    obligation("L1", "ta", "Send the budget", "me@acme.com", "me", noon(-2), "", 5, "a1");
    // The one obligation on someone else's side and the one overdue: due at noon three days ago,
    // it is shown as "3 days overdue".
    obligation("L2", "tb", "Return the signed contract", "bob@other.example", "them", noon(3), "", 10, "b1");
    // Has the words "soon" but no resolved date, so it is the single undated one. First seen 20
    // days ago, it is also the oldest.
    obligation("L3", "tc", "Share the intro deck", "me@acme.com", "me", "", "soon", 20, "c1");
    // Settled by the decision below. It is therefore missing from the open lists, yet still counts
    // among the 2 promises of the last seven days, next to L1.
    obligation("L4", "ta", "Book the venue", "me@acme.com", "me", "", "", 4, "a1");
    // The source 'person' is what the answer reports as "1 by you, 0 by Kelm".
    run(fmt::format("INSERT INTO obligation_decisions (obligation_id, verdict, source, at) "
                    "VALUES ('L4', 'done', 'person', '{}')",
                    day_text(1) + "T10:00:00.000Z"));
    // This agent has approved_at set; the one after it does not, which gives "2 agents, 1
    // approved". The second agent's remit is two blanks, and the answer prints no remit for it.
    run("INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, depth, created_by, "
        "approved_at, created_at, updated_at) VALUES ('cos-1', 'imap-1', 'Chief of staff', 'cos', "
        "'runs things', 'Help.', 'reach', 'default', 0, 'seed', '2026-01-01T00:00:00.000Z', "
        "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')");
    run("INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, depth, created_by, "
        "created_at, updated_at) VALUES ('w-1', 'imap-1', 'Scout', 'worker', '  ', 'Look.', "
        "'corpus', 'default', 1, 'person', '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z')");
    run(fmt::format("INSERT INTO notifications (at, kind, title, body, why, urgent, delivery, target) "
                    "VALUES ('{}', 'reply_needed', 'Ann wrote', 'b', 'w', 0, 'shown', 'message:a1')",
                    day_text(0) + "T08:00:00.000Z"));
    // The two "briefed" facts give "run 2 times in the last week". The "synced" fact stands at the
    // very midnight that ends yesterday, and the expected "Passes yesterday: synced ×1" counts it
    // there, so it pins the end of the day's range. The two model failures share a name and are
    // reported on one line as × 2.
    for (auto [event, name, at] : {std::tuple{"briefed", "", noon(2)}, std::tuple{"briefed", "", noon(3)},
                                   std::tuple{"synced", "", day_text(0) + "T00:00:00.000Z"},
                                   std::tuple{"model_failed", "openai", day_text(1) + "T11:00:00.000Z"},
                                   std::tuple{"model_failed", "openai", day_text(1) + "T11:30:00.000Z"}}) {
      // An empty name is stored as NULL, not as an empty text.
      run(fmt::format("INSERT INTO facts (event, name, at) VALUES ('{}', {}, '{}')", event,
                      std::string_view(name).empty() ? "NULL" : fmt::format("'{}'", name), at));
    }
    // Quests of the founder's account in the order of their creation, and one of another account.
    auto quest = [&](std::string id, std::string account, std::string title, std::string status,
                     std::string reason, int runs, int max_runs, std::string created) {
      // As above, an empty reason becomes NULL; the running quests have none.
      const std::string why = reason.empty() ? "NULL" : "'" + reason + "'";
      run(fmt::format("INSERT INTO quests (id, account, title, goal, folder, status, reason, runs, "
                      "max_runs, next_at, created_at, updated_at) VALUES ('{}', '{}', '{}', 'g', "
                      "'/tmp/q', '{}', {}, {}, {}, '{}', '{}', '{}')",
                      id, account, title, status, why, runs, max_runs, created, created, created));
    };
    quest("q-1", "imap-1", "Find a venue", "running", "", 2, 10, "2026-02-01T09:00:00.000Z");
    // The reason is 120 characters long and the expected answer holds 100 of them, which checks
    // the cut.
    quest("q-2", "imap-1", "Hire a designer", "stuck", std::string(120, 'r'), 5, 5,
          "2026-02-03T09:00:00.000Z");
    quest("q-3", "imap-1", "Write the deck", "running", "", 0, 12, "2026-02-04T09:00:00.000Z");
    quest("q-4", "imap-1", "Old launch", "done", "It is done.", 3, 8, "2026-02-05T09:00:00.000Z");
    // Belongs to another account, so it must be missing from the answer: 4 quests and not 5, with
    // 2 running.
    quest("q-5", "other", "Not mine", "running", "", 1, 4, "2026-02-06T09:00:00.000Z");
    {
      // The inner block gives the lock back before the calls below, which are handed the store
      // itself; save_task_run, for one, takes this same lock.
      auto lock = store::lock_store(store);
      ASSERT_TRUE(lock);
      auto done = (*lock)->exec(sql);
      ASSERT_TRUE(done) << done.error() << "\n" << sql;
    }
    auto stated = memory::state_memory(store, "imap-1", memory::MemoryNamespace::kPeople, "ann",
                                       "Ann runs finance at Firm", std::nullopt, std::nullopt);
    ASSERT_TRUE(stated) << stated.error();
    {
      // Has no WHERE clause, so it changes whatever entries exist now. It must stay between the
      // two state_memory calls: after the second it would set the time of both facts.
      auto lock = store::lock_store(store);
      ASSERT_TRUE(lock);
      ASSERT_TRUE((*lock)->exec("UPDATE memory_entries SET updated_at = '2026-01-01T00:00:00.000Z'"));
    }
    auto you = memory::state_memory(store, "imap-1", memory::MemoryNamespace::kYou, "role",
                                    "Founder of Acme", std::nullopt, std::nullopt);
    ASSERT_TRUE(you) << you.error();
    auto task_run = [](std::string id, std::string status, std::string finished_at) {
      agents::TaskRun run;
      run.task_id = std::move(id);
      run.agent_id = "w-1";
      run.agent_name = "Scout";
      run.model = "m";
      run.output = "out";
      run.status = std::move(status);
      run.finished_at = std::move(finished_at);
      return run;
    };
    // The failed run ended an hour after the good one, so the answer about yesterday lists the
    // error at 10:00 first and the finished run at 09:00 second.
    agents::TaskRun done = task_run("t-1", "done", day_text(1) + "T09:00:00.000Z");
    agents::TaskRun failed = task_run("t-2", "error", day_text(1) + "T10:00:00.000Z");
    failed.error = "boom";
    for (const auto* task : {&done, &failed}) {
      auto saved = agents::save_task_run(store, *task, now_rfc3339());
      ASSERT_TRUE(saved) << saved.error();
    }
  }

  // Stores a brief for today. Called only after the first batch of questions, because that batch
  // expects "No brief" for the same day.
  void store_brief() {
    auto opened = store::open_store(database());
    ASSERT_TRUE(opened) << opened.error();
    cloud::BriefData data;
    data.headline = "Quiet day";
    // The blanks at both ends check that the answer trims the content: it shows "All calm."
    // directly between blank lines.
    data.content = "  All calm.  ";
    data.model = "m";
    // Filled by position, so the order must follow the struct. The 07:02 here is what the answers
    // show as "today 07:02".
    index::GeneratedDoc doc{"brief", day_text(0), day_text(0), cloud::write_brief_data(data),
                            day_text(0) + "T07:02:00.000Z", day_text(0) + "T07:02:00.000Z"};
    auto saved = index::save_generated_doc(**opened, doc);
    ASSERT_TRUE(saved) << saved.error();
  }

  support::TempDir dir_;
  support::Environment env_;
  std::string last_err_;
};


// One question and what its answer must be: the kind (empty for no answer), the whole text or
// its opening and closing, the summary when it is fixed, and the number of sources.
struct Case {
  std::string question;
  // An empty kind means that the value must be null: the question is left for something other than
  // the local answers.
  std::string kind;
  std::string text = "";  // the whole text, or empty when opening and closing say it
  // Used where part of the text cannot be known in advance, such as the time of day or the
  // activity counts. Left empty they match any text, since every string starts and ends with the
  // empty one.
  std::string opening = "";
  std::string closing = "";
  std::string summary = "";
  std::size_t sources = 0;
  std::string exactness = "exact";
};

// Compares one result line with its case. A line that is not ok, or a value that is not an object,
// ends the check at once, because the fields read after it would not exist. The number of sources
// and the exactness are always compared, so a case that leaves them out expects 0 sources and
// "exact".
void check(const Case& c, const ordered_json& line) {
  SCOPED_TRACE(c.question);
  ASSERT_EQ(line["ok"], true) << line.dump();
  const auto& value = line["value"];
  if (c.kind.empty()) {
    EXPECT_TRUE(value.is_null()) << value.dump();
    return;
  }
  ASSERT_TRUE(value.is_object()) << line.dump();
  EXPECT_EQ(value["kind"], c.kind);
  const std::string text = value["text"];
  if (!c.text.empty()) {
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(text.starts_with(c.opening)) << text;
  EXPECT_TRUE(text.ends_with(c.closing)) << text;
  if (!c.summary.empty()) {
    EXPECT_EQ(value["summary"], c.summary);
  }
  EXPECT_EQ(value["sources"].size(), c.sources) << value["sources"].dump();
  EXPECT_EQ(value["exactness"], c.exactness);
}

TEST_F(AnswersBinary, EveryKindOfQuestionIsAnsweredFromTheSeededIndex) {
  seed();
  // The note that ends the mail answers. Answers on obligations, agents, quests or memory are
  // expected without it.
  const std::string closing = "\n\n_Counted over 11 messages in your mailbox, last synced today 06:00._";
  const std::string a1 = "- **Budget \\*v2\\*** — Ann Berg, today 12:00";
  const std::string o1 = "- **Hello** — Ann Berg, 5 Mar 2025";
  // No conversation has been read by the extractor in the seeded data, hence 0 of the 3
  // conversation rows. The obligations were inserted directly.
  const std::string extractor =
      "\n\n_The extractor has read 0 of 3 conversations; what it has not read is not on the ledger._";
  // Built from shown(-2), a date without "overdue"; the next line has the overdue form with the
  // same layout.
  const std::string l1 = fmt::format("- **Send the budget** (your move) — due {} — Budget \\*v2\\*",
                                     shown(-2));
  const std::string l2 = fmt::format(
      "- **Return the signed contract** (bob@other.example's move) — due {}, **3 days overdue** — "
      "Contract",
      shown(3));
  const std::string l3 = "- **Share the intro deck** (your move) — \"soon\" — Intro";
  const std::string l4 = "- **Book the venue** (your move) — Budget \\*v2\\*";
  // The last seven days include today, so the range starts 6 days back: on 10 March it reads "from
  // 4 Mar to 10 Mar".
  const std::string span = fmt::format("from {} to {}", short_day(6), short_day(0));
  // Both threads where Ann has the last word, newest first. Shared by two cases, have_i_replied
  // and threads_with.
  const std::string ann_threads = fmt::format(
      "- **Budget \\*v2\\*** — Ann Berg wrote last, today 12:00 (0 days ago)\n- **Hello** — Ann Berg "
      "wrote last, 5 Mar 2025 ({} days ago)",
      days_since_2025_03_05());
  const std::string accounts = "- **me@acme.com** (imap) — last synced today 06:00";
  // Each expected text follows from the rows of seed(). For firm.example the 3 messages are Ann's
  // two and Carl's one. Open obligations are listed by due date with the undated one last, so L2,
  // L1, L3, while the question for the oldest turns to the first-seen time: 20, 10 and 5 days ago
  // give L3, L2, L1. The last six questions, from "hey kelm, please?" on, are refused, each for a
  // reason of its own that the facts below record.
  const std::vector<Case> cases = {
      {"how many emails do I have?", "mailbox_size",
       "**11 messages** in your index, from 5 Mar 2025 to today 12:00, in 3 conversations." + closing,
       "", "", "mailbox: 11 messages, 3 chains"},
      {"how far back does my mail go", "mailbox_span",
       fmt::format("Your mail goes back to **5 Mar 2025**; the newest message is from today 12:00. "
                   "That is 11 messages across {} days.",
                   days_since_2025_03_05()) +
           closing,
       "", "", fmt::format("mail spans 2025-03-05 to {}", day_text(0))},
      {"what came in today", "received", "**1 message** came in today.\n\n" + a1 + closing, "", "",
       "received today: 1", 1},
      {"how many people emailed me yesterday", "distinct_senders",
       "**1 person** wrote to you yesterday." + closing, "", "", "distinct senders yesterday: 1"},
      {"who emails me most", "top_senders",
       fmt::format("**Ann Berg** writes to you most, with 2 messages.\n\n- **Ann Berg** — 2 messages, "
                   "last today 12:00\n- **Bob Lind** — 1 message, last {}\n- **Carl** — 1 message, "
                   "last {}\n- **Dana Smith** — 1 message, last 1 Jun 2025\n- **Dana Jones** — 1 "
                   "message, last 1 May 2025\n\n_People only — newsletters, notifications and "
                   "receipts are left out._",
                   shown(4), shown(10)) +
           closing,
       "", "", "top sender: ann@firm.example (2)"},
      {"how many emails have attachments", "attachments",
       "**1 message** with attachments.\n\n" + a1 +
           "\n\n_Filenames are not indexed, so this is the messages that carry them; open one to see "
           "the files._" +
           closing,
       "", "", "attachments: 1", 1},
      {"how many unread emails do i have", "unread_count", "**2** unread." + closing, "", "",
       "unread: 2"},
      {"What\u2019s unread?", "unread_list",
       "**2** unread.\n\n" + a1 + "\n- **Weekly** — Letters, yesterday 12:00" + closing, "", "",
       "unread: 2", 2},
      {"what is the latest email", "newest", "",
       "The newest message is **Budget \\*v2\\*** from Ann Berg, today 12:00.\n\nBefore it:\n- "
       "**Weekly** — Letters, yesterday 12:00\n",
       closing, fmt::format("newest: \"Budget *v2*\" from ann@firm.example at {}", noon(0)), 10},
      {"show me starred", "starred", "**1** starred.\n\n" + a1 + closing, "", "", "starred: 1", 1},
      {"break down my inbox", "class_breakdown",
       "Of 7 classified messages:\n\n- from people — 6 messages (85%)\n- newsletters and marketing — "
       "1 message (14%)\n\n_4 messages are not yet classified and not counted in the percentages._" +
           closing,
       "", "", "class breakdown: human 6, marketing 1"},
      {"how many emails from ann", "count_from",
       "**2 messages** from **Ann Berg** (ann@firm.example).\n\n" + a1 + "\n" + o1 + closing, "", "",
       "from ann@firm.example: 2", 2},
      {"when did ann last email me", "last_from",
       "**Ann Berg** last emailed you **today 12:00** — \"Budget \\*v2\\*\" (0 days ago).\n\n> See "
       "the numbers\n\n2 messages from them in total." +
           closing,
       "", "", fmt::format("last from ann@firm.example: {} \"Budget *v2*\"", noon(0)), 1},
      {"unread emails from ann", "unread_from",
       "**1 message** unread from **Ann Berg** (ann@firm.example).\n\n" + a1 + closing, "", "",
       "unread from ann@firm.example: 1", 1},
      {"emails from ann", "list_from",
       "**2 messages** from **Ann Berg** (ann@firm.example).\n\n" + a1 + "\n" + o1 + closing, "", "",
       "from ann@firm.example: 2", 2},
      {"anything from firm.example", "from_domain",
       fmt::format("**3 messages** from people at **firm.example**.\n\n{}\n- **Intro** — Carl, {}\n{}",
                   a1, shown(10), o1) +
           closing,
       "", "", "from @firm.example: 3", 3},
      {"how many emails from anyone at firm.example", "count_from_domain", "",
       "**3 messages** from people at **firm.example**.\n\n", closing, "from @firm.example: 3", 3},
      {"attachments from ann", "attachments_from", "",
       "**1 message** with attachments from Ann Berg.\n\n" + a1, closing,
       "attachments from Ann Berg: 1", 1},
      {"when did i last email ann", "last_to",
       fmt::format("You last wrote in a thread with **Ann Berg** on **{}** — \"Re: Budget\" (3 days "
                   "ago).\n\n{}",
                   shown(3), kCaveat) +
           closing,
       "", "", fmt::format("last to ann@firm.example: {} \"Re: Budget\"", noon(3)), 1},
      {"have i replied to ann", "have_i_replied",
       "**Not yet** — 2 threads with **Ann Berg** are waiting on you:\n\n" + ann_threads + "\n\n" +
           kCaveat + closing,
       "", "", "replied to ann@firm.example: 2 threads waiting on me", 2},
      {"did bob reply", "did_they_reply",
       fmt::format("**Not yet.** Your message in \"Re: Contract\" on {} has no reply from **Bob "
                   "Lind** (3 days ago).\n\n{}",
                   shown(3), kCaveat) +
           closing,
       "", "", fmt::format("reply from bob@other.example: last word mine on {}", noon(3)), 1},
      {"who is waiting on me", "awaiting_my_reply",
       "**1 thread** waiting on you, oldest first:\n\n- **Budget \\*v2\\*** — Ann Berg wrote last, "
       "today 12:00 (0 days ago)\n\n_Threads from the last 30 days where a person wrote last: ones "
       "you had already replied in, ones triage marked as wanting a reply, and anything older than "
       "2 days._" +
           closing,
       "", "", "awaiting my reply: 1", 1, "approximate"},
      {"who owes me a reply", "awaiting_their_reply",
       fmt::format("**2 threads** still unanswered, oldest first:\n\n- **Re: Intro** — you wrote "
                   "last, {} (6 days ago)\n- **Re: Contract** — you wrote last, {} (3 days "
                   "ago)\n\n_Threads where you wrote last and someone else had written before, "
                   "unanswered for 2+ days, from the last 30 days — a message to a new address with "
                   "no reply yet is not in the index as a thread with them._\n\n{}",
                   shown(6), shown(3), kCaveat) +
           closing,
       "", "", "awaiting their reply: 2", 2, "approximate"},
      {"which threads went quiet", "chased_twice",
       fmt::format("**1 thread** you have chased twice with nothing back:\n\n- **Re: Intro** — you "
                   "wrote last, {} (6 days ago)\n\n_Threads from the last 90 days ending on two of "
                   "your messages in a row, with someone else earlier in them._",
                   shown(6)) +
           closing,
       "", "", "chased twice: 1", 1, "approximate"},
      {"threads with ann", "threads_with",
       "**2 threads** with **Ann Berg**; 2 end on their message, 0 on yours.\n\n" + ann_threads + closing,
       "", "", "threads with ann@firm.example: 2", 2},
      {"when did i first hear from ann", "first_contact",
       fmt::format("The first message from **Ann Berg** in your index is **5 Mar 2025** — \"Hello\", "
                   "{} days ago. 2 messages from them since.",
                   days_since_2025_03_05()) +
           closing,
       "", "", "first from ann@firm.example: 2025-03-05T12:00:00.000Z", 1},
      {"what conversations are active", "active_chains",
       fmt::format("**3 conversations** had a message in the last 7 days:\n\n- **Budget** — 2 "
                   "messages, last today 12:00\n- **Contract** — 2 messages, last {}\n- **Intro** — "
                   "3 messages, last {}\n\n_\"Live\" here means a message in that window — nothing "
                   "more._",
                   shown(3), shown(6)) +
           closing,
       "", "", "active chains in the last 7 days: 3", 3, "approximate"},
      {"what is outstanding", "obligations",
       "**3 obligations** open — 2 your move, 1 theirs:\n\n" + l2 + "\n" + l1 + "\n" + l3 + extractor,
       "", "", "obligations (All): 3 open, 2 mine, 1 settled", 3},
      {"what is overdue", "obligations_due",
       "**1 thing is** due overdue:\n\n" + l2 +
           "\n\n_1 open obligation has no resolved date and is not counted here._" + extractor,
       "", "", "due overdue: 1 (1 undated, 0 too old to trust)", 1},
      {"what did i promise in the last 7 days", "obligations_since",
       "**2 obligations** you took on " + span + "; 1 still open:\n\n" + l4 + "\n" + l1 + extractor,
       "", "", "obligations since " + span + " (Mine): 2 (1 open)", 2},
      {"what has no due date", "obligations_undated",
       "**1** of 3 open obligations have no resolved date:\n\n" + l3 + extractor, "", "",
       "undated: 1 of 3", 1},
      {"what has been open longest", "obligations_oldest",
       fmt::format("The oldest open obligation is **Share the intro deck** — on the ledger since {}, "
                   "20 days ago:\n\n{}\n{}\n{}",
                   shown(20), l3, l2, l1) +
           extractor,
       "", "", "oldest open (All): Share the intro deck since " + noon(20), 3},
      {"what does bob owe me", "obligations_with",
       "**1 thing** **Bob Lind** owes you:\n\n" + l2 + extractor, "", "",
       "obligations with bob@other.example (Theirs): 1", 1},
      {"what has been settled", "settled_since",
       "**1 obligation** settled " + span + " — 1 by you, 0 by Kelm:\n\n" + l4 + extractor, "", "",
       "settled " + span + ": 1", 1},
      {"what have i told you", "memory", "", "What you have told me, as it stands:\n\n**About you**\n- Founder of Acme _[you/role]_\n\n**People**\n- Ann runs finance at Firm _[people/ann]_",
       "\n\n_2 facts stated in memory. Only what a person said stands here; nothing inferred._",
       "memory (me): 2 facts", 2},
      {"what do you know about ann", "memory",
       "What you have told me about **ann**:\n- Ann runs finance at Firm _[people/ann]_\n\n_1 fact "
       "stated that mention them — matched on the name, so a namesake would match too. Only what a "
       "person said stands here; nothing inferred._",
       "", "", "memory (ann): 1 facts", 1, "approximate"},
      {"who is zed", ""},
      {"what is today's brief", "brief", "", "No brief for ",
       " yet. The brief pass has run 2 times in the last week.", "brief for " + day_text(0) + ": none"},
      {"so what's new", "overnight", "",
       fmt::format("**2 messages** came in from {} to {}.\n\n{}\n- **Weekly** — Letters, yesterday "
                   "12:00{}\n\n---\n\nWhat Kelm did from {} to {}:\n\n",
                   short_day(1), short_day(0), a1, closing, short_day(1), short_day(0)),
       "", "", 2},
      {"when did my mail last sync", "last_sync", accounts + "\n\nNo sync has been attempted yet.",
       "", "", "sync: 1 accounts; trouble or never"},
      {"is sync broken", "sync_trouble", "No sync has been attempted yet.\n\n" + accounts, "", "",
       "sync: 1 accounts; trouble or never"},
      {"which accounts are connected", "accounts", accounts + "\n\nNo sync has been attempted yet.",
       "", "", "sync: 1 accounts; trouble or never"},
      {"which agents do i have", "agents",
       "**2 agents**, 1 approved to work:\n\n- **Chief of staff** — cos, reach tier: runs things\n- "
       "**Scout** — worker, corpus tier, **not yet approved**",
       "", "", "agents: 2 (1 approved)"},
      {"what ran yesterday", "agent_runs",
       "**2 agent runs** finished yesterday:\n- **Scout** — error, yesterday 10:00: boom\n- **Scout** — "
       "done, yesterday 09:00\n\n_Passes yesterday: synced \u00d71._",
       "", "", "agent runs yesterday: 2 runs, 1 failure facts"},
      {"what failed yesterday", "failures",
       "What went wrong yesterday:\n- **Scout** — error, yesterday 10:00: boom\n- model failed × 2 (openai)",
       "", "", "failures yesterday: 1 runs, 1 failure facts"},
      {"quest status", "quests",
       "**4 quests**:\n\n**running** (2)\n- **Write the deck** — 0 of 12 runs\n- **Find a "
       "venue** — 2 of 10 runs\n\n**stuck** (1)\n- **Hire a designer** — 5 of 5 runs: " +
           std::string(100, 'r') +
           "\n\n**done** (1)\n- **Old launch** — 3 of 8 runs: It is done.",
       "", "", "quests: running 2, stuck 1, done 1"},
      {"what did you flag me about today", "notifications",
       "**1 notification** today:\n\n- **Ann wrote** — reply\\_needed, today 08:00 (unopened)", "", "",
       "notifications today: 1", 1},
      {"what have you done today", "activity", "", "What Kelm did today:\n\n- ",
       "\n\n_Counts from the activity log on this device; nothing here is content._"},
      {"what can you do", "capabilities", "",
       "On this device, without a model, I can answer from your index of 11 messages across 1 "
       "mailbox:\n\n- **Mail** — ",
       " goes to the model you have connected.", "capabilities"},
      {"what time is it", "now", "", "It is **", " UTC)."},
      {"emails from dana", "person_ambiguous",
       "2 people in your mail answer to \"dana\":\n\n- **Dana Smith** — dana@a.example, 1 message, "
       "last 1 Jun 2025\n- **Dana Jones** — dana@b.example, 1 message, last 1 May 2025\n\nWhich one? "
       "Ask again with the address and I'll answer from the index.",
       "", "", "\"dana\" is ambiguous: 2 senders match", 2},
      {"hey kelm, please?", ""},
      {"emails from bob and ann", ""},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen", ""},
      {"draft a reply to bob", ""},
      {"emails from bob next month", ""},
      {"what did the company send", ""},
  };
  std::vector<std::string> questions;
  for (const auto& c : cases) questions.push_back(c.question);
  // One program answers the whole batch, so all answers are recorded before the facts are read
  // further down.
  auto answers = ask_all(questions);
  for (const auto& c : cases) check(c, answers[c.question]);

  // The quest answer's groups follow the order of the quest list itself.
  const auto listed =
      support::call_kelm(env_, "quest_list", json{{"account", "imap-1"}}, last_err_);
  // The list puts the finished quest last although it was created last; the others run from newest
  // to oldest. "running" is met first there, with q-3, then "stuck" with q-2, and the answer's
  // groups keep that order.
  std::vector<std::string> titles;
  for (const auto& quest : listed["value"]) titles.push_back(quest["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"Write the deck", "Hire a designer", "Find a venue",
                                              "Old launch"}));

  // The activity of the day counts this run's own answers; the facts say what each question gave.
  std::vector<std::string> want;
  // Each answered question leaves one fact with its kind as the name and the number of its sources
  // as n. Cases without a kind are left out here and added below as unanswered.
  for (const auto& c : cases) {
    if (c.kind.empty()) continue;
    want.push_back(fmt::format("answered {} {} ms", c.kind, c.sources));
  }
  // "who is zed" is understood as a question to memory but finds nothing. It counts as unanswered
  // under the kind's name, and unlike the refusals below it has a duration.
  want.push_back("unanswered memory 1 ms");
  // One reason for each of the six questions at the end of the table, in the same order: the
  // fifteen-word one, for example, is "long", and "emails from bob next month" is "date_unknown".
  // These facts carry no duration.
  for (std::string_view refusal :
       {"no_pattern", "conjunction", "long", "act_verb", "date_unknown", "person_slot"}) {
    want.push_back(fmt::format("unanswered {} 1 no-ms", refusal));
  }
  std::sort(want.begin(), want.end());
  // Must come before the second batch, whose three answers would add facts of their own to the
  // file.
  EXPECT_EQ(answer_facts(), want);

  // With today's brief stored, the brief questions and the overnight question read it.
  store_brief();
  const std::string brief = "**Quiet day**\n\nAll calm.\n\n_Written on this device at today 07:02._";
  // With a brief in the store, "what happened overnight" gives the brief itself with no sources,
  // where the similar question in the first batch listed 2 messages and the night's activity.
  const std::vector<Case> with_brief = {
      {"what is today's brief", "brief", brief, "", "", "brief for " + day_text(0) + ": Quiet day"},
      {"is today's brief ready", "brief_written",
       "**Yes** — today's brief was written at today 07:02: \"Quiet day\".", "", "",
       "brief for " + day_text(0) + ": Quiet day"},
      {"what happened overnight", "overnight", brief, "", "", "brief for " + day_text(0) + ": Quiet day"},
  };
  questions.clear();
  for (const auto& c : with_brief) questions.push_back(c.question);
  answers = ask_all(questions);
  for (const auto& c : with_brief) check(c, answers[c.question]);
}

// The note under a mail answer says a reading failed only when one did, and in a whole sentence:
// in local-only mode the cloud mailbox's refusal is no failure while a mailbox is read directly.
TEST_F(AnswersBinary, TheSyncNoteSaysOnlyAFailureThatHappenedAndNeverStopsMidSentence) {
  seed();
  // Holds an apostrophe, so it also needs the quoting below. It is too long for the note: the
  // third case expects it cut after a whole word, with an ellipsis in place of the rest.
  const std::string refusal =
      "local-only mode: Kelm's mailbox is not read. Connect a mailbox directly to fill the index.";
  struct Case {
    std::string name;
    bool local_only;
    std::string mailboxes_trouble;
    std::string emails_trouble;
    std::string note;  // empty: no note
  };
  // The same refusal is silent in local-only mode and a failure when signed in, so the first and
  // third cases differ by the mode alone. In the second, the mailbox's own trouble is reported and
  // the refusal is not. Empty texts count as no trouble.
  const std::vector<Case> cases = {
      {"local-only, the cloud refused, the mailbox read", true, "", refusal, ""},
      {"local-only, a mailbox failed", true, "imap.acme.com did not answer", refusal,
       "Note: the last sync attempt failed (imap.acme.com did not answer)."},
      {"signed in, the cloud refused for want of a session", false, "", refusal,
       "Note: the last sync attempt failed (local-only mode: Kelm's mailbox is not read. Connect a "
       "mailbox directly to\u2026)."},
      {"nothing failed", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto quoted = [](std::string text) {
      // Doubles each apostrophe, as SQL requires: "Kelm's" becomes 'Kelm''s'. The search goes on
      // two places further because the original apostrophe has moved one to the right; from one
      // place further it would be found again without end.
      for (std::size_t at = text.find('\''); at != std::string::npos; at = text.find('\'', at + 2)) {
        text.insert(at, 1, '\'');
      }
      return "'" + text + "'";
    };
    // The cases share one database, so both keys are overwritten in every round, with an empty
    // text where there is no trouble. Otherwise the trouble of an earlier case would carry over.
    exec(fmt::format(
        "INSERT OR REPLACE INTO sync_state (key, value, updated_at) VALUES "
        "('mailboxes.last_trouble', {}, '2026-01-01T00:00:00Z'), "
        "('emails.last_trouble', {}, '2026-01-01T00:00:00Z')",
        quoted(c.mailboxes_trouble), quoted(c.emails_trouble)));
    // env_ also lives through all rounds, so the variable has to be removed again for the
    // signed-in cases. Each ask() starts a new program, which then sees the current value.
    if (c.local_only) {
      env_["KELM_LOCAL_ONLY"] = "1";
    } else {
      env_.erase("KELM_LOCAL_ONLY");
    }
    auto answer = ask("how many emails do I have?");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string text = answer["value"]["text"];
    if (c.note.empty()) {
      EXPECT_EQ(text.find("Note: the last sync attempt failed"), std::string::npos) << text;
    } else {
      // The note has to be the very end of the answer, set apart by a blank line, so nothing may
      // follow its closing bracket.
      EXPECT_TRUE(text.ends_with("\n\n" + c.note)) << text;
    }
  }
}

// With nothing on its own side, a side's heading counts what is open; "all yours" and "all
// someone else's move" stand only where no open ask is shared.
TEST_F(AnswersBinary, ASideWithNothingOpenCountsTheSharedAsksApart) {
  seed();
  struct Case {
    std::string question;
    std::string balls;  // the ball of L1, L2 and L3 (L4 is settled)
    std::string heading;
  };
  // In the first case two asks are the user's and one is shared, so nobody else has one alone and
  // the heading says "anyone else alone" and counts the rest. Without a shared ask the word
  // "alone" is dropped, and a single remaining side is summed up as "all yours" or "all someone
  // else's move". The questions with "i" look at the user's side in the same way.
  const Case cases[] = {
      {"who owes me", "me shared me",
       "Nothing is waiting on anyone else alone. 3 open on the ledger: 2 yours, 1 shared."},
      {"who owes me", "me me me", "Nothing is waiting on anyone else. 3 open on the ledger, all yours."},
      {"who owes me", "shared shared shared",
       "Nothing is waiting on anyone else alone. 3 open on the ledger, all shared."},
      {"what do i owe", "shared them shared",
       "Nothing is waiting on you alone. 3 open on the ledger: 1 someone else's move, 2 shared."},
      {"what do i owe", "them them them",
       "Nothing is waiting on you. 3 open on the ledger, all someone else's move."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question + " / " + c.balls);
    // Splits the three words at the blanks, in the order L1, L2, L3.
    std::istringstream balls(c.balls);
    std::string l1, l2, l3;
    balls >> l1 >> l2 >> l3;
    // All three are set in every round, so nothing of the case before remains. The ELSE keeps the
    // value of L4, which the same UPDATE also reaches.
    exec(fmt::format("UPDATE obligations SET ball_in_court = CASE id WHEN 'L1' THEN '{}' WHEN 'L2' "
                     "THEN '{}' WHEN 'L3' THEN '{}' ELSE ball_in_court END",
                     l1, l2, l3));
    auto answer = ask(c.question);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["kind"], "obligations");
    const std::string text = answer["value"]["text"];
    // Compares the first line alone; a list may follow it. If there is no line break, find gives
    // npos and the whole text is compared.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.heading) << text;
  }
}

TEST_F(AnswersBinary, AnEmptyIndexSaysNothingIsIndexedAndRecordsTheAnswer) {
  auto opened = store::open_store(database());
  ASSERT_TRUE(opened) << opened.error();
  // Opening the store has made the database file; this closes it again before the program opens
  // the same file.
  opened->reset();
  // Three different kinds of question that have to share one text and one summary when there is no
  // mail, instead of giving a count of zero or an empty date.
  for (std::string question : {"how many emails do i have", "how far back does my mail go",
                               "what is the latest email"}) {
    auto answer = ask(question);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"]["text"],
              "Nothing is indexed yet — no mailbox has synced on this device.")
        << question;
    EXPECT_EQ(answer["value"]["summary"], "mailbox: empty");
  }
  // The shared text does not change the record: each question is still stored as answered under
  // its own kind, with 0 sources.
  EXPECT_EQ(answer_facts(), (std::vector<std::string>{"answered mailbox_size 0 ms",
                                                       "answered mailbox_span 0 ms",
                                                       "answered newest 0 ms"}));
}

TEST_F(AnswersBinary, AStoreThatCannotOpenAnswersItsErrorEvenForTheTime) {
  // A folder where the database file belongs: the program cannot open its index.
  std::filesystem::create_directories(database());
  // The time needs nothing from the index, yet the answer is the store's error: the store has to
  // open before any question is looked at.
  auto answer = ask("what time is it");
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("cannot open index")) << answer.dump();
}

TEST_F(AnswersBinary, TheTextArgumentIsRequired) {
  // The arguments are an empty object, so `text` is absent, not merely empty. The error names both
  // the argument and the command.
  auto answer = support::call_kelm(env_, "chat_local_answer", json::object(), last_err_);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "invalid args `text` for command `chat_local_answer`: missing field `text`");
}

}  // namespace
}  // namespace kelm::answers
