/*
 * Keeps usage records in a SQLite file and adds them up again. The recorder's path is Store::Open,
 * which restricts access to the file, upgrades its schema, prunes old rows and replaces a damaged
 * file, and then Store::Add for each batch. The free functions at the end open a connection with
 * OpenToRead, run one query method and close it again. Both paths share version_, which tells the
 * queries whether the over_backup column exists. SQLite's codes stay inside: callers get a fixed
 * sentence, or nothing from NewestOverBackup.
 */
#include "usage/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file.h"
#include "usage/sql.h"

namespace usage {
namespace {

using common::Fail;
using common::Result;

// 2 added over_backup; a file of 1 is brought up by the recorder and read as it is meanwhile.
constexpr int schemaVersion = 2;
// A file of version 1 has no over_backup column, so each query that wants it must check version_
// first, as Read and NewestOverBackup do.
constexpr int oldestReadable = 1;
constexpr std::string_view errUnreadable = "用量记录暂时无法读取，请稍后再试。";

// Run on a new file, this creates the current layout. On a file of version 1 the IF NOT EXISTS
// clauses leave the old table untouched, so a column added here also needs its own ALTER TABLE in
// prepare.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS exchanges(
  at INTEGER NOT NULL,            -- ms since 1970, when the request was admitted
  route TEXT NOT NULL,
  model TEXT NOT NULL,
  outcome TEXT NOT NULL,          -- completed, answered, cut, failed
  status INTEGER NOT NULL,        -- 0: no status went out
  problem TEXT NOT NULL,
  sent INTEGER NOT NULL,
  received INTEGER NOT NULL,
  first_byte_ms INTEGER,
  duration_ms INTEGER NOT NULL,
  input_tokens INTEGER,           -- NULL: the turn's usage was not seen
  cached_tokens INTEGER,
  output_tokens INTEGER,
  reasoning_tokens INTEGER,
  over_backup INTEGER NOT NULL DEFAULT 0);  -- 1: the backup line answered, the chosen one unreachable
CREATE INDEX IF NOT EXISTS exchanges_at ON exchanges(at);
CREATE TABLE IF NOT EXISTS lost(at INTEGER NOT NULL, count INTEGER NOT NULL);
)sql";

// The unit of every `at` column. Time bounds go through the same conversion, so that they compare
// with stored rows.
std::int64_t millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The low byte of an extended result code is its primary code: 267 & 0xff is 11, SQLITE_CORRUPT. A
// lock or a permission error does not count as damage, which keeps Open from moving a healthy file
// aside.
bool damaged(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// These words are stored in the file, and the queries look for 'failed' literally, so renaming one
// would split old rows from new ones.
std::string_view outcomeName(relay::Usage::Outcome o) {
  switch (o) {
    case relay::Usage::Outcome::completed:
      return "completed";
    case relay::Usage::Outcome::answered:
      return "answered";
    case relay::Usage::Outcome::cut:
      return "cut";
    case relay::Usage::Outcome::failed:
      return "failed";
  }
  // Reached only by a value outside the enumeration; such a record is not counted as a failure.
  return "cut";
}

// The largest count a record may hold (the largest total the summary shows is countCeiling).
constexpr std::uint64_t saneCount = relay::countLimit - 1;

// Both arguments must already be at most countCeiling: the sum is then at most 2^54 and cannot
// wrap before it is cut back to 2^53.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return std::min(a + b, countCeiling); }

// The file with only the owner's access, made before SQLite opens it: its -wal and -shm take
// the database's mode.
Result<> ownerOnly(const std::string& path) {
  // Without O_EXCL an existing file is opened as it is, and O_NOFOLLOW makes a symbolic link at
  // this path fail.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(common::Error::FromErrno(errno));
  // The mode passed to open matters only when the file is created, so an existing file gets its
  // mode corrected here.
  const int rc = ::fchmod(fd, 0600);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(common::Error::FromErrno(err));
  return {};
}

// Opens the database and brings it to the current schema; SQLite's code on failure.
int prepare(const std::string& path, sqlite3** out, std::int64_t oldest) {
  sqlite3* db = nullptr;
  // There is no SQLITE_OPEN_CREATE, so ownerOnly must have made the file first. NOMUTEX relies on
  // one thread at a time using the connection.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, static_cast<int>(busyWait.count()));
  // The recorder's few statements do without the lookaside buffers that speed up queries with
  // many small allocations, and save their memory; they can only go before the first statement.
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  // Reading the schema's version is the first read of the file: a file that is no database
  // fails here.
  int version = 0;
  if (rc == SQLITE_OK) {
    // A newly made, empty file reads as version 0. The block finalizes this statement before the
    // journal mode is changed, which cannot be done inside an open transaction.
    statement st(db, "PRAGMA user_version");
    rc = st.ok() ? st.step() : st.prepareCode();
    if (rc == SQLITE_ROW) {
      version = static_cast<int>(sqlite3_column_int(st.get(), 0));
      rc = SQLITE_OK;
    }
  }
  // Checked before anything is written. SQLITE_CANTOPEN does not count as damage, so Open leaves a
  // newer file in place and fails.
  if (rc == SQLITE_OK && version > schemaVersion) rc = SQLITE_CANTOPEN;  // written by a newer assistant
  if (rc == SQLITE_OK) rc = run(db, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = run(db, "PRAGMA synchronous=NORMAL");
  // The recorder appends: a batch touches the last pages of the table and of its index, so a
  // small cache serves it as well as the default 2 MB and keeps the relay's memory flat as the
  // file grows.
  if (rc == SQLITE_OK) rc = run(db, "PRAGMA cache_size=-64");
  // Version 0 gets the whole schema, version 1 only the missing column. The version number is set
  // in the same transaction, so a failure partway cannot leave a file whose number disagrees with
  // its tables.
  if (rc == SQLITE_OK && version < schemaVersion) {
    const std::string addBackup = version == 1 ? "ALTER TABLE exchanges ADD COLUMN over_backup INTEGER NOT NULL DEFAULT 0;" : "";
    rc = run(db, (std::string("BEGIN IMMEDIATE;") + schema + addBackup + "PRAGMA user_version=" +
                  std::to_string(schemaVersion) + ";COMMIT;")
                     .c_str());
    // sqlite3_exec stops at the first error and may leave the transaction open. The rollback's own
    // result is ignored, so that rc keeps the original error.
    if (rc != SQLITE_OK) run(db, "ROLLBACK");
  }
  if (rc == SQLITE_OK) {
    // Both deletes are prepared before either runs. A finished delete returns SQLITE_DONE, which
    // is turned back into SQLITE_OK for the check below. A row exactly at `oldest` stays.
    statement del(db, "DELETE FROM exchanges WHERE at < ?1");
    statement lost(db, "DELETE FROM lost WHERE at < ?1");
    rc = del.ok() ? SQLITE_OK : del.prepareCode();
    if (rc == SQLITE_OK) rc = lost.ok() ? SQLITE_OK : lost.prepareCode();
    if (rc == SQLITE_OK) {
      del.bind(1, oldest);
      lost.bind(1, oldest);
      rc = del.step();
      if (rc == SQLITE_DONE) rc = lost.step();
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
  }
  // A failed open can still hand back a connection that must be closed, and closing a null one
  // does nothing. The caller's pointer is set only on success.
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return rc;
  }
  *out = db;
  return SQLITE_OK;
}

// The damaged file goes aside under a name that says so, its log with it; what the shared
// memory index held belongs to it and goes.
Result<> setAside(const std::string& path, Clock::time_point now) {
  // Read finds these files again by the ".corrupt-" part of the name, so the two must change
  // together.
  const std::string aside =
      path + ".corrupt-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // The database moves first: if that fails, nothing else has been touched. The results for the
  // log and the index are ignored because either file may be absent.
  if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(common::Error::FromErrno(errno));
  ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Clock::time_point now) {
  const std::string path = dir + "/" + std::string(fileName);
  const std::int64_t oldest = millis(now - kept);
  sqlite3* db = nullptr;
  if (auto r = common::MakeDirectories(dir); !r) return Fail(std::string(errNotKept));
  // At most two passes. Damage on the first moves the file aside, and the second starts with an
  // empty one; damage found again ends in failure, not in a loop.
  for (int attempt = 0;; ++attempt) {
    // Repeated on each pass, since setAside leaves no file at this path and prepare does not
    // create one.
    if (auto r = ownerOnly(path); !r) return Fail(std::string(errNotKept));
    const int rc = prepare(path, &db, oldest);
    if (rc == SQLITE_OK) break;
    if (!damaged(rc) || attempt > 0) return Fail(std::string(errNotKept));
    if (auto r = setAside(path, now); !r) return Fail(std::string(errNotKept));
  }
  // Covers side files that were there already with wider access. They may also be missing, so the
  // result is ignored.
  for (const char* extra : {"-wal", "-shm"}) ::chmod((path + extra).c_str(), 0600);
  return std::unique_ptr<Store>(new Store(db, dir, schemaVersion));
}

Result<std::unique_ptr<Store>> Store::OpenToRead(const std::string& dir) {
  const std::string path = dir + "/" + std::string(fileName);
  std::error_code ec;
  // This local flag hides the retention period of the same name within the function. An error
  // while checking is kept apart from a missing file, which is not a failure.
  const bool kept = std::filesystem::exists(path, ec);
  if (ec) return Fail(std::string(errUnreadable));
  sqlite3* db = nullptr;
  int version = schemaVersion;  // of an empty database in memory
  // Without a file the records are none: an empty database in memory reads as such, and its
  // dates are computed the same way.
  int rc = kept ? sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr)
                : sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(db, static_cast<int>(busyWait.count()));
  if (rc == SQLITE_OK && kept) {
    // A file of another schema (older and not yet brought up by the recorder, or newer) is not read.
    statement st(db, "PRAGMA user_version");
    rc = st.ok() ? st.step() : st.prepareCode();
    version = rc == SQLITE_ROW ? sqlite3_column_int(st.get(), 0) : 0;
    // Versions 1 and 2 pass. Version 0, a file whose schema has not been set up yet, is refused
    // like a newer one.
    rc = rc == SQLITE_ROW && version >= oldestReadable && version <= schemaVersion ? SQLITE_OK : SQLITE_CANTOPEN;
  }
  if (rc == SQLITE_OK && !kept) rc = run(db, schema);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return Fail(std::string(errUnreadable));
  }
  // Passes on the version found, which may be 1, because nothing is upgraded on this path.
  return std::unique_ptr<Store>(new Store(db, dir, version));
}

Store::~Store() { sqlite3_close_v2(db_); }

// All records and the lost count are kept together or not at all. The recorder relies on this:
// after a failure it counts the whole batch as lost and carries lostBefore over to the next one.
Result<> Store::Add(const std::vector<relay::Usage>& records, std::uint64_t lostBefore, Clock::time_point now) {
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // midway through the inserts.
  if (run(db_, "BEGIN IMMEDIATE") != SQLITE_OK) return Fail(std::string(errNotKept));
  statement ins(db_,
                "INSERT INTO exchanges(at, route, model, outcome, status, problem, sent, received, first_byte_ms,"
                " duration_ms, input_tokens, cached_tokens, output_tokens, reasoning_tokens, over_backup)"
                " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  bool ok = ins.ok();
  for (const auto& u : records) {
    if (!ok) break;
    ins.bind(1, millis(u.at));
    ins.bind(2, u.route);
    ins.bind(3, u.model);
    ins.bind(4, outcomeName(u.outcome));
    ins.bind(5, static_cast<std::int64_t>(u.status));
    ins.bind(6, u.problem);
    ins.bind(7, static_cast<std::int64_t>(u.sent));
    ins.bind(8, static_cast<std::int64_t>(u.received));
    // Left unbound, the column is NULL. That holds only because reset clears the bindings after
    // each row; otherwise the previous record's value would be stored again.
    if (u.firstByte) ins.bind(9, static_cast<std::int64_t>(u.firstByte->count()));
    ins.bind(10, static_cast<std::int64_t>(u.duration.count()));
    // Without token figures all four columns become NULL, which keeps "not seen" distinct from a
    // real 0.
    auto part = [&u](std::uint64_t relay::Usage::Tokens::*field) -> std::optional<std::uint64_t> {
      if (!u.tokens) return std::nullopt;
      return (*u.tokens).*field;
    };
    ins.bindCount(11, part(&relay::Usage::Tokens::input));
    ins.bindCount(12, part(&relay::Usage::Tokens::cached));
    ins.bindCount(13, part(&relay::Usage::Tokens::output));
    ins.bindCount(14, part(&relay::Usage::Tokens::reasoning));
    ins.bind(15, std::int64_t{u.overBackup ? 1 : 0});
    ok = ins.step() == SQLITE_DONE;
    ins.reset();
  }
  // Stamped with the time of writing, as the lost records' own times are not known here.
  if (ok && lostBefore > 0) {
    statement lost(db_, "INSERT INTO lost(at, count) VALUES(?1, ?2)");
    ok = lost.ok();
    if (ok) {
      lost.bind(1, millis(now));
      lost.bind(2, static_cast<std::int64_t>(lostBefore));
      ok = lost.step() == SQLITE_DONE;
    }
  }
  if (ok && run(db_, "COMMIT") == SQLITE_OK) return {};
  // Also needed after a failed COMMIT, which can leave the transaction open and make the next
  // BEGIN fail.
  run(db_, "ROLLBACK");
  return Fail(std::string(errNotKept));
}

Result<Summary> Store::Read(int days, Clock::time_point now) {
  Summary s;
  s.days = days;
  const std::int64_t at = millis(now);
  // SQLite's 'unixepoch' takes seconds, hence the division of the stored milliseconds by 1000.
  s.generated = scalar(db_, "SELECT strftime('%Y-%m-%d %H:%M', ?1 / 1000, 'unixepoch', 'localtime')", at);
  auto dayBack = [&](int k) {
    return scalar(db_, "SELECT date(?1 / 1000, 'unixepoch', 'localtime', ?2)", at, "-" + std::to_string(k) + " days");
  };
  // Each period includes today, so 7 days reach back 6: on 2025-05-10 the week starts on
  // 2025-05-04 and the month on 2025-04-11.
  const std::string today = dayBack(0), week = dayBack(6), month = dayBack(29), first = dayBack(days - 1);
  if (today.empty()) return Fail(std::string(errUnreadable));
  std::map<std::string, std::size_t> dayIndex;
  // Every day gets an entry before the rows are read, oldest first, so days without records show
  // as 0. The index maps a date to its position in the list.
  for (int k = days - 1; k >= 0; --k) {
    s.daily.push_back({dayBack(k)});
    dayIndex[s.daily.back().date] = s.daily.size() - 1;
  }

  // TOTAL adds as a floating-point number, which never overflows; counts no turn can have, as an
  // older version or a broken line may have stored, are left out.
  const auto sum = [](std::string_view column) {
    // NULL fails the BETWEEN test as well, so turns without token figures add nothing, and TOTAL
    // gives 0 when no value is left.
    const std::string c(column);
    return "TOTAL(CASE WHEN " + c + " BETWEEN 0 AND " + std::to_string(saneCount) + " THEN " + c + " END)";
  };
  // The loop below reads columns by position. For version 1 the constant 0 stands in for the
  // missing column and keeps position 8 filled.
  const std::string query = "SELECT date(at / 1000, 'unixepoch', 'localtime') AS day, model, COUNT(*), SUM(outcome = 'failed'), " +
                            sum("input_tokens") + ", " + sum("cached_tokens") + ", " + sum("output_tokens") + ", " +
                            sum("reasoning_tokens") + ", " + (version_ >= 2 ? "SUM(over_backup)" : "0") +
                            " FROM exchanges WHERE at >= ?1 GROUP BY day, model";
  statement st(db_, query.c_str());
  if (!st.ok()) return Fail(std::string(errUnreadable));
  // Two days' margin for the local calendar; the dates decide.
  st.bind(1, at - static_cast<std::int64_t>(std::max(days, 30) + 2) * 86'400'000);
  std::map<std::string, Totals> models;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const std::string day = st.text(0);
    // Columns 2 to 7 fill Totals in the order its fields are declared, so reordering either side
    // would mix up the figures without an error.
    const Totals t{st.count(2), st.count(3), st.count(4), st.count(5), st.count(6), st.count(7)};
    auto add = [&t](Totals& to) {
      to.requests = plus(to.requests, t.requests);
      to.failures = plus(to.failures, t.failures);
      to.input = plus(to.input, t.input);
      to.cached = plus(to.cached, t.cached);
      to.output = plus(to.output, t.output);
      to.reasoning = plus(to.reasoning, t.reasoning);
    };
    if (day == today) add(s.today);
    // Dates written as year-month-day sort as text in calendar order. A row dated after today, as
    // a changed clock can produce, is left out.
    if (day >= week && day <= today) add(s.week);
    if (day >= month && day <= today) add(s.month);
    // Models, requests and daily figures cover only the last `days` days. With 7 days, a row from
    // 20 days ago still counts in the month but not here.
    if (const auto it = dayIndex.find(day); it != dayIndex.end()) {
      add(models[st.text(1)]);
      s.requests = plus(s.requests, t.requests);
      s.overBackup = plus(s.overBackup, st.count(8));
      s.daily[it->second].input = plus(s.daily[it->second].input, t.input);
      s.daily[it->second].output = plus(s.daily[it->second].output, t.output);
    }
  }
  // Anything but SQLITE_DONE means the rows broke off early, and partial totals must not pass for
  // a full summary.
  if (rc != SQLITE_DONE) return Fail(std::string(errUnreadable));
  for (auto& [model, totals] : models) s.models.push_back({model, totals});
  // Ranks by input plus output, as cached and reasoning tokens are not added. The map delivers
  // models by name, and the stable sort keeps that order between equals.
  std::stable_sort(s.models.begin(), s.models.end(), [](const ModelRow& a, const ModelRow& b) {
    return a.totals.input + a.totals.output > b.totals.input + b.totals.output;
  });

  statement lost(db_, "SELECT COALESCE(SUM(count), 0) FROM lost WHERE date(at / 1000, 'unixepoch', 'localtime') >= ?1");
  if (!lost.ok()) return Fail(std::string(errUnreadable));
  lost.bind(1, first);
  if (lost.step() != SQLITE_ROW) return Fail(std::string(errUnreadable));
  s.lost = lost.count(0);

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The log moved along with a damaged database is skipped, so each incident is listed once.
    if (name.starts_with(std::string(fileName) + ".corrupt-") && !name.ends_with("-wal")) s.setAside.push_back(name);
  }
  std::sort(s.setAside.begin(), s.setAside.end());
  return s;
}

Result<relay::Failures> Store::FailuresSince(Clock::time_point since, std::size_t newest) {
  relay::Failures f;
  statement count(db_, "SELECT COUNT(*) FROM exchanges WHERE outcome = 'failed' AND at >= ?1");
  if (!count.ok()) return Fail(std::string(errUnreadable));
  count.bind(1, millis(since));
  if (count.step() != SQLITE_ROW) return Fail(std::string(errUnreadable));
  f.count = count.count(0);

  // The rowid settles the order of failures within the same millisecond. The count above covers
  // all failures, while this list stops at `newest`.
  statement st(db_,
               "SELECT at, route, status, problem FROM exchanges WHERE outcome = 'failed' AND at >= ?1"
               " ORDER BY at DESC, rowid DESC LIMIT ?2");
  if (!st.ok()) return Fail(std::string(errUnreadable));
  st.bind(1, millis(since));
  st.bind(2, static_cast<std::int64_t>(newest));
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    const auto status = static_cast<unsigned>(st.count(2));
    f.newest.push_back({Clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(st.get(), 0))),
                        std::string(relay::RoutePrefix) + st.text(1), status, relay::ProblemFor(status, st.text(3))});
  }
  if (rc != SQLITE_DONE) return Fail(std::string(errUnreadable));
  // Descending order lets LIMIT keep the latest rows; the list is then turned to run oldest first.
  // With five failures and a limit of 3, rows 5, 4, 3 become 3, 4, 5.
  std::reverse(f.newest.begin(), f.newest.end());
  return f;
}

// `days` must already satisfy ValidDays, since Read does not check it. The connection closes on
// return.
Result<Summary> Summarize(const std::string& dir, int days, Clock::time_point now) {
  auto store = Store::OpenToRead(dir);
  if (!store) return Fail(std::string(errUnreadable));
  return (*store)->Read(days, now);
}

Result<relay::Failures> RecentFailures(const std::string& dir, Clock::time_point since,
                                       std::size_t newest) {
  auto store = Store::OpenToRead(dir);
  if (!store) return Fail(std::string(errUnreadable));
  return (*store)->FailuresSince(since, newest);
}

std::optional<bool> NewestOverBackup(const std::string& dir, Clock::time_point since) {
  auto store = Store::OpenToRead(dir);
  if (!store) return std::nullopt;
  return (*store)->NewestOverBackup(since);
}

// Nothing means unknown: a file of version 1, a failed query or no exchange since then. Only an
// actual row gives true or false.
std::optional<bool> Store::NewestOverBackup(Clock::time_point since) {
  if (version_ < 2) return std::nullopt;
  statement st(db_, "SELECT over_backup FROM exchanges WHERE at >= ?1 ORDER BY at DESC, rowid DESC LIMIT 1");
  if (!st.ok()) return std::nullopt;
  st.bind(1, millis(since));
  if (st.step() != SQLITE_ROW) return std::nullopt;
  return st.count(0) != 0;
}

}  // namespace usage
