#pragma once

// SQLite as the usage store uses it: prepared statements that finalize themselves.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usage {

// The largest total the summary shows: far beyond any real use, yet a sum of two, and ten or a
// hundred times one, still fits in 64 bits, so nothing that adds, shows or divides the totals
// can overflow.
inline constexpr std::uint64_t countCeiling = std::uint64_t{1} << 53;

class statement {
 public:
  statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~statement() { sqlite3_finalize(st_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepareCode() const { return rc_; }
  sqlite3_stmt* get() const { return st_; }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void bind(int i, std::string_view v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bindCount(int i, std::optional<std::uint64_t> v) {
    if (v) bind(i, static_cast<std::int64_t>(*v));
    else sqlite3_bind_null(st_, i);
  }
  int step() { return sqlite3_step(st_); }
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  std::string text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, i)))
             : std::string();
  }
  // A count as the summary holds it: never below 0 nor above countCeiling.
  std::uint64_t count(int i) const {
    return std::min(static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(st_, i))), countCeiling);
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows; SQLite's result code.
inline int run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// One text that SQLite computes, such as a local date.
inline std::string scalar(sqlite3* db, const char* sql, std::int64_t at, std::string_view arg = {}) {
  statement st(db, sql);
  if (!st.ok()) return {};
  st.bind(1, at);
  if (!arg.empty()) st.bind(2, arg);
  return st.step() == SQLITE_ROW ? st.text(0) : std::string();
}

}  // namespace usage
