// What the window's front end hands the usage dialog for a summary: the figures as they are
// shown, a name for every model row, and why a summary could not be read.

#include "shell/recording_native.h"
#include "shell/shell.h"
#include "usage/report.h"
#include "window/bridge.h"

namespace {

using recording::recorded;

// Each period and model row built here has one failure, which is the "1" in the last column of the
// Figures rows; a default Totals shows "0" there.
usage::Totals totals(std::uint64_t requests, std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
  return {.requests = requests, .failures = 1, .input = input, .cached = cached, .output = output};
}

// One case: the summary handed in, and either the view it must become or the error text that must
// come through unchanged. PrintTo lets a failure report the case by name.
struct ViewRow {
  const char* name;
  common::Result<usage::Summary> summary;
  std::expected<window::UsageView, std::string> shown;
  friend void PrintTo(const ViewRow& r, std::ostream* os) { *os << r.name; }
};

std::vector<ViewRow> viewRows() {
  // The three periods without a request.
  const std::array<window::UsageRow, 3> quiet{window::UsageRow{"今天", "0", "0", "0", "—", "0"},
                                              window::UsageRow{"近 7 天", "0", "0", "0", "—", "0"},
                                              window::UsageRow{"近 30 天", "0", "0", "0", "—", "0"}};
  // The values sit on the edges of the formatting: 9999 stays in digits while 12000 becomes 1.2万,
  // 20000 drops its ".0", and 340000000 moves up to 3.4亿. The percentage is cached over input, so
  // 61728 of 123456 gives 50% and 0 of 9999 gives 0%; only an input of zero gives the dash. The
  // model with an empty name must still get a label.
  usage::Summary figures;
  figures.today = totals(3, 9999, 0, 12000);
  figures.week = totals(40, 123456, 61728, 20000);
  figures.month = totals(12000, 340000000, 0, 5);
  figures.models = {{"gpt-5-codex", totals(7, 15000, 3000, 100)}, {"", totals(1, 2, 1, 3)}};
  figures.daily = {{"2025-05-01", 5, 6}, {"2025-05-02", 0, 0}};

  // One of 4 requests over the backup gives the 25% in the first note. The period totals stay
  // zero, so the quiet rows are expected even though requests is 4.
  usage::Summary noted;
  noted.requests = 4;
  noted.overBackup = 1;
  noted.lost = 2;
  noted.setAside = {"usage.db.damaged-1"};
  return {
      {"Figures", figures,
       window::UsageView{.periods = {window::UsageRow{"今天", "3", "9999", "1.2万", "0%", "1"},
                                     window::UsageRow{"近 7 天", "40", "12.3万", "2万", "50%", "1"},
                                     window::UsageRow{"近 30 天", "1.2万", "3.4亿", "5", "0%", "1"}},
                         .models = {{"gpt-5-codex", "7", "1.5万", "100", "20%", "1"},
                                    {"未知模型", "1", "2", "3", "50%", "1"}},
                         .daily = {{"2025-05-01", 5, 6}, {"2025-05-02", 0, 0}},
                         .notes = {}}},
      {"NoRecords", usage::Summary{}, window::UsageView{.periods = quiet, .models = {{"暂无记录"}}, .daily = {}, .notes = {}}},
      {"Notes", noted,
       window::UsageView{.periods = quiet,
                         .models = {{"暂无记录"}},
                         .daily = {},
                         .notes = {"其中 1 次请求（25%）经另一条线路完成：所选线路当时无法连接。",
                                   "另有 2 条记录未能保存（用量数据库被占用或无法写入）。",
                                   "损坏的用量记录已移到 usage.db.damaged-1，已重新开始记录。"}}},
      {"Unreadable", common::Fail("用量记录暂时无法读取，请稍后再试。"),
       std::unexpected(std::string("用量记录暂时无法读取，请稍后再试。"))},
  };
}

class UsageViews : public testing::TestWithParam<ViewRow> {};

TEST_P(UsageViews, ShowTheSummaryAsTheWindowShowsIt) {
  const auto& row = GetParam();
  recorded().clear();
  shell::windowFace().usage(row.summary);
  const auto handed = recorded().usages();
  // Nothing waits here, so the view must be handed over before usage() returns.
  ASSERT_EQ(handed.size(), 1u);
  // Fatal, because the lines below read error() or the view, and each is valid only when both
  // sides hold the same alternative.
  ASSERT_EQ(handed[0].has_value(), row.shown.has_value()) << (handed[0] ? "" : handed[0].error());
  if (!row.shown) {
    EXPECT_EQ(handed[0].error(), row.shown.error());
    return;
  }
  // Compared part by part, so a failure shows which section differs.
  EXPECT_EQ(handed[0]->periods, row.shown->periods);
  EXPECT_EQ(handed[0]->models, row.shown->models);
  EXPECT_EQ(handed[0]->daily, row.shown->daily);
  EXPECT_EQ(handed[0]->notes, row.shown->notes);
}

INSTANTIATE_TEST_SUITE_P(Shell, UsageViews, testing::ValuesIn(viewRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
