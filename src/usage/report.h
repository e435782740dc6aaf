#pragma once

// What the usage records add up to, and its two forms: the Chinese text of the command line and
// the JSON of `usage --json` (which also carries the balance, when there is one); the shell makes
// the window's view of it. Counts are grouped as common::Count does.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage/balance.h"

namespace usage {

struct Totals {
  std::uint64_t requests = 0;
  std::uint64_t failures = 0;
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

struct ModelRow {
  std::string model;  // empty when no model was named
  Totals totals;
};

struct Day {
  std::string date;  // local, "2025-05-01"
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

struct Summary {
  std::string generated;  // local time, "2025-05-01 14:03"
  int days = 30;
  Totals today, week, month;
  std::vector<ModelRow> models;  // over `days`, most tokens first
  std::vector<Day> daily;        // `days` entries, oldest first
  std::uint64_t lost = 0;        // records that could not be kept, over `days`
  std::uint64_t requests = 0;    // over `days`
  std::uint64_t overBackup = 0;  // of those, the ones the backup line answered
  std::vector<std::string> setAside;  // damaged files moved aside, by name
};

// The names the text and the window give the summary's three periods, a model the records do
// not name, and an empty list of models.
inline constexpr std::array<std::string_view, 3> PeriodNames{"今天", "近 7 天", "近 30 天"};
inline constexpr std::string_view UnknownModel = "未知模型";
inline constexpr std::string_view NoRecords = "暂无记录";

// What the reader should know besides the figures: records that could not be kept, damaged
// files moved aside. One sentence each.
std::vector<std::string> Notes(const Summary& s);
std::string Text(const Summary& s);
// With a "balance" object when the line offered one.
std::string JSON(const Summary& s, const std::optional<Balance>& balance = std::nullopt);

// What the window's status line says once when records could not be kept.
inline constexpr std::string_view errNotKept = "用量记录暂时无法保存，不影响使用。";

}  // namespace usage
