#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "common/error.h"
#include "relay/failure.h"
#include "relay/usage.h"
#include "usage/report.h"

namespace usage {

using Clock = std::chrono::system_clock;

// The usage database's file in the assistant directory.
inline constexpr std::string_view fileName = "usage.db";
// Rows older than this go at every open.
inline constexpr std::chrono::days kept{180};
// How long a statement waits for another connection's lock before it fails.
inline constexpr std::chrono::milliseconds busyWait{1000};

// The usage database: one row per exchange with the line, counts and times only. SQLite in WAL
// mode, so the window's writer and a reader on the command line work side by side. Each Store is
// one connection, for one thread at a time.
class Store {
 public:
  // Opens `dir`/usage.db, creating the directory and the file owner-only (with its -wal and -shm) in a directory that
  // exists, and removes the rows older than `kept`. A file that is no database, or a damaged
  // one, is moved aside as "usage.db.corrupt-<seconds since 1970>" and a new one started. Fails
  // when the database stays locked beyond busyWait, is of a newer schema, or cannot be made.
  static common::Result<std::unique_ptr<Store>> Open(const std::string& dir, Clock::time_point now);
  // Opens `dir`/usage.db only to read it: nothing is made, pruned or moved aside (that is the
  // recorder's), and a missing file reads as no records. Fails when the file cannot be read or
  // is of another schema. SQLite may still make the -wal and -shm files of a database in WAL
  // mode that nobody has open.
  static common::Result<std::unique_ptr<Store>> OpenToRead(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The records in one transaction, and the count of records that were lost before them.
  common::Result<> Add(const std::vector<relay::Usage>& records, std::uint64_t lost, Clock::time_point now);
  // Today, the last 7 and 30 days, and per model and per day over the last `days` days
  // (local calendar days, today included).
  common::Result<Summary> Read(int days, Clock::time_point now);
  // The failed exchanges since `since`: how many, and the newest `newest` of them.
  common::Result<relay::Failures> FailuresSince(Clock::time_point since, std::size_t newest);
  // Whether the newest exchange since `since` went over the backup line; nothing without one.
  std::optional<bool> NewestOverBackup(Clock::time_point since);

 private:
  Store(sqlite3* db, std::string dir, int version) : db_(db), dir_(std::move(dir)), version_(version) {}
  sqlite3* db_;
  std::string dir_;
  int version_;  // of the schema the file has
};

// The days a summary may span: 1 to `kept`; the report covers `defaultDays` unless asked.
inline constexpr int defaultDays = 30;
constexpr bool ValidDays(int days) { return days >= 1 && days <= static_cast<int>(kept.count()); }
// Reads the summary of the database in `dir` (OpenToRead): the command line's report and the
// window's.
common::Result<Summary> Summarize(const std::string& dir, int days, Clock::time_point now);
// Reads the failures since `since` of the database in `dir` (OpenToRead, FailuresSince): what
// the connection check reports when the relay runs in another process. None without a database.
common::Result<relay::Failures> RecentFailures(const std::string& dir, Clock::time_point since,
                                               std::size_t newest);
// Whether the newest exchange since `since` went over the backup line (the chosen one could not
// be reached): what the status and the connection check say of the line in use, also when the
// relay runs in another process. Nothing without such an exchange or a readable database.
std::optional<bool> NewestOverBackup(const std::string& dir, Clock::time_point since);

}  // namespace usage
