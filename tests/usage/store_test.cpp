// The usage database: what it adds up to, how it keeps its files, and that a locked or damaged
// database costs records but never a turn through the relay.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "relay/relay_client.h"
#include "relay/server.h"
#include "support/tls_upstream.h"
#include "usage/recorder.h"
#include "usage/recorder_probe.h"
#include "usage/report.h"
#include "usage/store.h"

namespace {

using namespace std::chrono_literals;
using relay::Usage;

const std::string localKey = "k3y-0123456789abcdefghijklmnopqrstuvwxyzABC";

class UsageStore : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::string pattern = (std::filesystem::temp_directory_path() / "usage-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string db() const { return dir + "/usage.db"; }

  static Usage record(usage::Clock::time_point at, std::string model, std::uint64_t input, std::uint64_t output,
                      Usage::Outcome outcome = Usage::Outcome::completed) {
    Usage u;
    u.at = at;
    u.route = "/responses";
    u.model = std::move(model);
    u.outcome = outcome;
    u.status = outcome == Usage::Outcome::failed ? 429 : 200;
    if (outcome == Usage::Outcome::completed) u.tokens = Usage::Tokens{input, input / 2, output, 0};
    return u;
  }

  std::string dir;
  // 2025-05-31 12:00 UTC
  const usage::Clock::time_point now = usage::Clock::time_point(std::chrono::seconds(1748692800));
};

TEST_F(UsageStore, AddsUpTodayTheWeekTheMonthPerModelAndPerDay) {
  {
    auto store = usage::Store::Open(dir, now);
    ASSERT_TRUE(store) << store.error().Message();
    const std::vector<Usage> records{
        record(now - 1h, "gpt-5", 1000, 10),         record(now - 2h, "gpt-5", 0, 0, Usage::Outcome::failed),
        record(now - 72h, "gpt-5-codex", 5000, 50),  record(now - 240h, "gpt-5", 20000, 200),
        record(now - 40 * 24h, "gpt-5", 7, 7),       record(now - 200 * 24h, "old", 1, 1)};
    ASSERT_TRUE((*store)->Add(records, 0, now));
  }
  // Read: the row beyond the kept days does not count.
  auto s = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->generated, "2025-05-31 12:00");
  EXPECT_EQ(s->today, (usage::Totals{2, 1, 1000, 500, 10, 0}));
  EXPECT_EQ(s->week, (usage::Totals{3, 1, 6000, 3000, 60, 0}));
  EXPECT_EQ(s->month, (usage::Totals{4, 1, 26000, 13000, 260, 0}));
  ASSERT_EQ(s->models.size(), 2u);
  EXPECT_EQ(s->models[0].model, "gpt-5");  // most tokens first
  EXPECT_EQ(s->models[0].totals.requests, 3u);
  EXPECT_EQ(s->models[1].model, "gpt-5-codex");
  ASSERT_EQ(s->daily.size(), 30u);
  EXPECT_EQ(s->daily.front().date, "2025-05-02");
  EXPECT_EQ(s->daily.back().date, "2025-05-31");
  EXPECT_EQ(s->daily.back().input, 1000u);
  EXPECT_EQ(s->daily[26].input, 5000u);  // 05-28

  // The recorder's open removes the row beyond the kept days; reading left it.
  ASSERT_TRUE(usage::Store::Open(dir, now));
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM exchanges WHERE model = 'old'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// The connection check beside another process's relay reads its failures back: the count over
// the period, the newest in order, and each problem's sentence found again from status and code.
// Rows as an older version stored a count of 2^63 or more (cast to a negative number) beside
// the largest sane counts: the report still reads, leaves the absurd rows' tokens out and
// shows totals that neither wrap nor fail.
TEST_F(UsageStore, AbsurdCountsNeitherBreakNorWrapTheSums) {
  const std::uint64_t largest = (std::uint64_t{1} << 40) - 1;
  {
    auto store = usage::Store::Open(dir, now);
    ASSERT_TRUE(store) << store.error().Message();
    std::vector<Usage> records{record(now - 1h, "gpt-5", 1000, 10)};
    for (int i = 0; i < 8200; ++i) records.push_back(record(now - 2h, "big", largest, largest));
    ASSERT_TRUE((*store)->Add(records, 0, now));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  for (const char* value : {"-9223372036854775808", "-1", "9223372036854775807", "9223372036854775807"}) {
    const std::string sql =
        "INSERT INTO exchanges(at, route, model, outcome, status, problem, sent, received, duration_ms, input_tokens,"
        " cached_tokens, output_tokens, reasoning_tokens) VALUES(" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((now - 3h).time_since_epoch()).count()) +
        ", '/responses', 'gpt-5', 'completed', 200, '', 0, 0, 1, " + value + ", 0, " + value + ", 0)";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(raw);

  auto s = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->today.requests, 8205u);
  EXPECT_EQ(s->today.input, std::uint64_t{1} << 53);  // 8200 × (2^40 − 1) + 1000 is shown at the ceiling, 2^53
  EXPECT_EQ(s->month.output, std::uint64_t{1} << 53);
  const auto gpt5 = std::ranges::find(s->models, std::string("gpt-5"), &usage::ModelRow::model);
  ASSERT_NE(gpt5, s->models.end());
  EXPECT_EQ(gpt5->totals.input, 1000u);  // the absurd rows count as requests, their tokens as unknown
  EXPECT_EQ(gpt5->totals.requests, 5u);
  EXPECT_NE(usage::Text(*s).find("今天"), std::string::npos);
}

// The report and the check only read: no usage.db is made where none was kept, and rows past
// the kept days wait for the recorder to remove them.
TEST_F(UsageStore, ReadingMakesNoFileAndRemovesNothing) {
  const auto empty = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->month, usage::Totals{});
  EXPECT_EQ(empty->daily.size(), 30u);
  EXPECT_EQ(empty->generated, "2025-05-31 12:00");
  EXPECT_FALSE(std::filesystem::exists(db()));

  {
    auto store = usage::Store::Open(dir, now);
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE((*store)->Add({record(now - 1h, "gpt-5", 10, 1), record(now - 200 * 24h, "old", 1, 1)}, 0, now));
  }
  const auto s = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->month.requests, 1u);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM exchanges", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST_F(UsageStore, FailuresReadBackWithTheirProblems) {
  EXPECT_EQ(usage::RecentFailures(dir, now - 24h, 2)->count, 0u);
  EXPECT_FALSE(std::filesystem::exists(db()));  // a check makes no database

  const auto failed = [this](std::chrono::hours ago, unsigned status, std::string problem) {
    Usage u = record(now - ago, "gpt-5", 0, 0, Usage::Outcome::failed);
    u.status = status;
    u.problem = std::move(problem);
    return u;
  };
  {
    auto store = usage::Store::Open(dir, now);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Add({failed(30h, 429, "rate_limited"), failed(3h, 502, "network_error"),
                               record(now - 2h, "gpt-5", 1, 1), failed(2h, 403, "insufficient_balance"),
                               failed(1h, 402, "insufficient_balance")},
                              0, now));
  }
  const auto f = usage::RecentFailures(dir, now - 24h, 2);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->count, 3u);
  ASSERT_EQ(f->newest.size(), 2u);
  EXPECT_EQ(f->newest[0].at, now - 2h);
  EXPECT_EQ(f->newest[0].route, "/v1/responses");
  EXPECT_EQ(f->newest[0].status, 403u);
  EXPECT_EQ(f->newest[0].problem, relay::statusProblem(403, R"({"error":{"code":"quota_exceeded"}})"));
  EXPECT_EQ(f->newest[1].problem, relay::problemByStatus(402));
  EXPECT_EQ(usage::RecentFailures(dir, now - 4h, 5)->newest.front().problem, relay::NetworkProblem);
}

TEST_F(UsageStore, FilesAreTheOwnersOnlyWhateverTheCreationMask) {
  const mode_t old = ::umask(022);
  {
    auto store = usage::Store::Open(dir, now);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Add({record(now, "gpt-5", 1, 1)}, 0, now));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((db() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  ::umask(old);
}

TEST_F(UsageStore, ANewerSchemaIsLeftAlone) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_FALSE(usage::Store::Open(dir, now));
  EXPECT_TRUE(std::filesystem::exists(db()));
  EXPECT_FALSE(std::filesystem::exists(db() + ".corrupt-1748692800"));
}

// A file of the first schema, without the line column: read as it is, then brought up by the
// next write, its rows kept; the report names the share that went over the other line.
TEST_F(UsageStore, AnOlderFileIsReadThenBroughtUpAndTheOtherLinesShareIsShown) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE exchanges(at INTEGER NOT NULL, route TEXT NOT NULL, model TEXT NOT NULL,"
                         " outcome TEXT NOT NULL, status INTEGER NOT NULL, problem TEXT NOT NULL, sent INTEGER NOT NULL,"
                         " received INTEGER NOT NULL, first_byte_ms INTEGER, duration_ms INTEGER NOT NULL,"
                         " input_tokens INTEGER, cached_tokens INTEGER, output_tokens INTEGER, reasoning_tokens INTEGER);"
                         "CREATE TABLE lost(at INTEGER NOT NULL, count INTEGER NOT NULL);"
                         "INSERT INTO exchanges VALUES(1748692000000, '/responses', 'gpt-x', 'completed', 200, '', 1, 1,"
                         " 5, 9, 10, 0, 20, 0);"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  const auto before = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->today.requests, 1u);
  EXPECT_EQ(before->overBackup, 0u);

  auto store = usage::Store::Open(dir, now);
  ASSERT_TRUE(store);
  Usage over = record(now, "gpt-x", 100, 10);
  over.overBackup = true;
  ASSERT_TRUE((*store)->Add({over, over, record(now, "gpt-x", 100, 10)}, 0, now));
  const auto after = usage::Summarize(dir, 30, now);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->today.requests, 4u);
  EXPECT_EQ(after->overBackup, 2u);
  const auto notes = usage::Notes(*after);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "其中 2 次请求（50%）经另一条线路完成：所选线路当时无法连接。"), notes.end());
  EXPECT_NE(usage::JSON(*after).find(R"("over_backup":2)"), std::string::npos);
}

// A real relay in front of a scripted line, recording through a Recorder into `dir`.
class RecordedRelay : public UsageStore {
 protected:
  void SetUp() override {
    UsageStore::SetUp();
    recorder = std::make_unique<usage::Recorder>(dir, [this] { ++troubles; });
    auto s = relay::StartOn("127.0.0.1:0", upstream.line(), "sk-orv-token", localKey, nullptr, {}, recorder->Hook());
    ASSERT_TRUE(s);
    server = std::move(*s);
  }
  void TearDown() override {
    server.reset();
    recorder.reset();
    UsageStore::TearDown();
  }

  // One turn: the CLI gets the whole answer.
  void turn() {
    testing_relay::Client c(support::linePort(server->BaseURL()));
    const std::string host = "127.0.0.1:" + std::to_string(support::linePort(server->BaseURL()));
    ASSERT_TRUE(c.send(testing_relay::request("POST", "/v1/responses", host, "Bearer " + localKey, {}, R"({"model":"gpt-5"})")));
    const auto a = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.complete);
    EXPECT_NE(a.body.find("response.completed"), std::string::npos);
  }

  support::TlsUpstream upstream{[](const support::UpstreamRequest&) {
    return support::replyWith(
        200, "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"model\":\"gpt-5\","
             "\"usage\":{\"input_tokens\":30,\"output_tokens\":4}}}\n\n",
        {{"Content-Type", "text/event-stream"}});
  }};
  std::atomic<int> troubles{0};
  std::unique_ptr<usage::Recorder> recorder;
  std::unique_ptr<relay::Server> server;
};

// Another process holds the database in an exclusive transaction for longer than a turn: the
// turn goes through, its record is counted as lost, and once the lock is gone the count is kept
// and the report says so.
TEST_F(RecordedRelay, ALockedDatabaseLosesTheRecordButNeverTheTurn) {
  ASSERT_TRUE(usage::Store::Open(dir, usage::Clock::now()));  // the schema, in WAL mode
  // The sqlite3 shell takes the lock and holds it until its input ends.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = db();
  char* argv[] = {const_cast<char*>("sqlite3"), path.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "sqlite3", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const std::string take = "BEGIN EXCLUSIVE;\nINSERT INTO lost VALUES(0, 0);\n";
  ASSERT_EQ(::write(input[1], take.data(), take.size()), static_cast<ssize_t>(take.size()));
  // Held once a writer of our own is refused.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &probe), SQLITE_OK);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    if (!held) {
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(10ms);
    }
  }
  sqlite3_close(probe);
  ASSERT_TRUE(held);

  turn();
  ASSERT_TRUE(usage::recorderProbe::settle(*recorder, 1, 10s));
  EXPECT_EQ(usage::recorderProbe::lost(*recorder), 1u);
  EXPECT_GE(troubles.load(), 1);

  ::close(input[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  turn();
  ASSERT_TRUE(usage::recorderProbe::settle(*recorder, 2, 10s));
  EXPECT_EQ(usage::recorderProbe::lost(*recorder), 1u);
  const auto s = usage::Summarize(dir, 30, usage::Clock::now());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->today.requests, 1u);
  EXPECT_EQ(s->today.input, 30u);
  EXPECT_EQ(s->lost, 1u);
  EXPECT_NE(usage::Text(*s).find("另有 1 条记录未能保存"), std::string::npos);
}

// A file that is no database is moved aside and a new one started: the turn goes through and
// is kept, and the report names the file moved aside.
TEST_F(RecordedRelay, ACorruptDatabaseIsMovedAsideAndANewOneStarted) {
  std::ofstream(db()) << std::string(8192, '\x5a');
  turn();
  ASSERT_TRUE(usage::recorderProbe::settle(*recorder, 1, 10s));
  EXPECT_EQ(usage::recorderProbe::lost(*recorder), 0u);
  EXPECT_EQ(troubles.load(), 0);
  const auto s = usage::Summarize(dir, 30, usage::Clock::now());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->today.requests, 1u);
  ASSERT_EQ(s->setAside.size(), 1u);
  EXPECT_TRUE(s->setAside[0].starts_with("usage.db.corrupt-"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/" + s->setAside[0]), 8192u);
  EXPECT_NE(usage::Text(*s).find("损坏的用量记录已移到 " + s->setAside[0]), std::string::npos);
}

}  // namespace
