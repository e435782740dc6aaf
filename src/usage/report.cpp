/*
 * Turns a finished Summary into readable text or JSON without querying anything itself. Both forms
 * take the same totals, and both call Notes, so the warnings are worded alike in either. Neither
 * sorts nor filters: models and days come out in the order the summary holds them.
 */
#include "usage/report.h"

#include <nlohmann/json.hpp>

#include "common/count.h"
#include "common/text.h"

namespace usage {
namespace {

using common::Count;
using common::Share;

std::string line(std::string_view what, const Totals& t) {
  return std::string(what) + "：请求 " + Count(t.requests) + " 次，输入 " + Count(t.input) + "，输出 " + Count(t.output) +
         "（推理 " + Count(t.reasoning) + "），缓存占比 " + Share(t.cached, t.input) + "，失败 " + Count(t.failures) +
         " 次\n";
}

nlohmann::ordered_json totals(const Totals& t) {
  return {{"requests", t.requests}, {"failures", t.failures}, {"input", t.input},
          {"cached", t.cached},     {"output", t.output},     {"reasoning", t.reasoning}};
}

}  // namespace

std::vector<std::string> Notes(const Summary& s) {
  std::vector<std::string> out;
  if (s.overBackup > 0) {
    // The percentage is cut to a whole number: 3 of 40 gives 300 / 40 = 7, and 1 of 300 gives 0.
    // The divisor is at least 1, so a summary with zero requests cannot divide by zero.
    out.push_back("其中 " + Count(s.overBackup) + " 次请求（" + std::to_string(s.overBackup * 100 / std::max<std::uint64_t>(s.requests, 1)) +
                  "%）经另一条线路完成：所选线路当时无法连接。");
  }
  if (s.lost > 0) out.push_back("另有 " + Count(s.lost) + " 条记录未能保存（用量数据库被占用或无法写入）。");
  for (const auto& name : s.setAside) out.push_back("损坏的用量记录已移到 " + name + "，已重新开始记录。");
  return out;
}

std::string Text(const Summary& s) {
  std::string out = "用量（tokens，截至 " + s.generated + "）\n";
  out += line(PeriodNames[0], s.today);
  out += line(PeriodNames[1], s.week);
  out += line(PeriodNames[2], s.month);
  out += "\n按模型（近 " + std::to_string(s.days) + " 天）：\n";
  if (s.models.empty()) out += "  " + std::string(NoRecords) + "\n";
  // Model names and file names came from the line and the disk: shown, never obeyed.
  for (const auto& m : s.models) out += line("  " + (m.model.empty() ? std::string(UnknownModel) : common::Escaped(m.model)), m.totals);
  out += "\n每日 tokens（近 " + std::to_string(s.days) + " 天，输入 + 输出）：\n";
  for (const auto& d : s.daily) out += "  " + d.date + "  " + Count(d.input + d.output) + "\n";
  // A note can hold a file name from the disk, so the whole sentence is escaped here; JSON takes
  // the same notes unescaped and leaves quoting to the serializer.
  for (const auto& note : Notes(s)) out += "\n" + common::Escaped(note) + "\n";
  return out;
}

std::string JSON(const Summary& s, const std::optional<Balance>& balance) {
  nlohmann::ordered_json j;
  j["generated"] = s.generated;
  j["days"] = s.days;
  j["today"] = totals(s.today);
  j["week"] = totals(s.week);
  j["month"] = totals(s.month);
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : s.models) {
    auto row = totals(m.totals);
    row["model"] = m.model;
    j["models"].push_back(std::move(row));
  }
  j["daily"] = nlohmann::ordered_json::array();
  for (const auto& d : s.daily) j["daily"].push_back({{"date", d.date}, {"input", d.input}, {"output", d.output}});
  j["lost"] = s.lost;
  j["over_backup"] = s.overBackup;
  j["setAside"] = s.setAside;
  j["notes"] = Notes(s);
  if (balance) {
    using json = nlohmann::ordered_json;
    const auto& b = *balance;
    // Dollars; nothing where an unlimited token has no figure.
    const auto dollars = [](std::int64_t cents, bool limited) {
      // Cents become dollars with a fraction, so 1250 gives 12.5. Without a limit the value is
      // null, which keeps the key present for readers.
      return limited ? json(static_cast<double>(cents) / 100) : json();
    };
    json shown;
    shown["limit_usd"] = dollars(b.limitCents, !b.unlimited);
    shown["used_usd"] = dollars(b.usedCents, true);
    shown["remaining_usd"] = dollars(b.remainingCents(), !b.unlimited);
    shown["unlimited"] = b.unlimited;
    shown["expires"] = b.expires ? json(LocalDate(*b.expires)) : json();
    j["balance"] = std::move(shown);
  }
  // Invalid UTF-8 is replaced here, where the default handler would throw. The -1 keeps the output
  // on one line, and false leaves Chinese text as it is.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace usage
