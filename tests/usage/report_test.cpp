#include <gtest/gtest.h>

#include "common/count.h"
#include "usage/report.h"

namespace {

struct CountRow {
  const char* name;
  std::uint64_t n;
  const char* shown;
};

class Counts : public testing::TestWithParam<CountRow> {};

TEST_P(Counts, AreGroupedOneWay) { EXPECT_EQ(common::Count(GetParam().n), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Grouping, Counts,
    testing::Values(CountRow{"Nothing", 0, "0"}, CountRow{"BelowWan", 9999, "9999"}, CountRow{"OneWan", 10000, "1万"},
                    CountRow{"WanWithDecimal", 12345, "1.2万"}, CountRow{"RoundsUpWithinWan", 19960, "2万"},
                    CountRow{"LargestWan", 99'994'999, "9999.5万"}, CountRow{"RoundsIntoYi", 99'999'999, "1亿"},
                    CountRow{"Yi", 340'000'000, "3.4亿"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Share, IsRoundedPercentOrADashWithoutInput) {
  EXPECT_EQ(common::Share(1, 3), "33%");
  EXPECT_EQ(common::Share(2, 3), "67%");
  EXPECT_EQ(common::Share(0, 0), "—");
}

// The text names what was lost and what was moved aside, the same sentences as the JSON's notes.
TEST(Report, TextAndJSONCarryTheSameNotes) {
  usage::Summary s;
  s.generated = "2025-05-01 12:00";
  s.month = {3, 1, 20000, 5000, 100, 10};
  s.models = {{"gpt-5", s.month}};
  s.daily = {{"2025-05-01", 20000, 100}};
  s.lost = 2;
  s.setAside = {"usage.db.corrupt-1746000000"};
  const std::string text = usage::Text(s);
  EXPECT_NE(text.find("近 30 天：请求 3 次，输入 2万，输出 100（推理 10），缓存占比 25%，失败 1 次"), std::string::npos) << text;
  EXPECT_NE(text.find("  2025-05-01  2万"), std::string::npos) << text;
  const std::string json = usage::JSON(s);
  for (const auto& note : usage::Notes(s)) {
    EXPECT_NE(text.find(note), std::string::npos) << note;
    EXPECT_NE(json.find(note), std::string::npos) << note;
  }
  EXPECT_EQ(usage::Notes(s).size(), 2u);
}

// A model name an older version kept from a hostile line, and a file name on the disk, reach
// the terminal as visible bytes: no escape sequence, no line break of their own. The JSON keeps
// them as JSON escapes for the window.
TEST(Report, TextShowsControlCharactersEscaped) {
  usage::Summary s;
  s.generated = "2025-05-01 12:00";
  s.models = {{"m\x1b]0;owned\x07\r\n  近 30 天：请求 0 次", {1, 0, 5, 0, 5, 0}}};
  s.setAside = {"usage.db.corrupt-1\x1b[2J"};
  const std::string text = usage::Text(s);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("  m\\x1b]0;owned\\x07\\x0d\\x0a  近 30 天：请求 0 次：请求 1 次"), std::string::npos) << text;
  EXPECT_NE(text.find("usage.db.corrupt-1\\x1b[2J"), std::string::npos) << text;
  EXPECT_EQ(usage::JSON(s).find('\x1b'), std::string::npos);
}

// Totals at the summary's ceiling are shown, not wrapped.
TEST(Report, TheLargestTotalsShowWithoutWrapping) {
  usage::Summary s;
  const std::uint64_t ceiling = std::uint64_t{1} << 53;
  s.month = {ceiling, 0, ceiling, ceiling, ceiling, 0};
  s.daily = {{"2025-05-01", ceiling, ceiling}};
  const std::string text = usage::Text(s);
  EXPECT_NE(text.find("近 30 天：请求 90071992.5亿 次，输入 90071992.5亿，输出 90071992.5亿（推理 0），缓存占比 100%"), std::string::npos) << text;
  EXPECT_NE(text.find("  2025-05-01  180143985.1亿"), std::string::npos) << text;
}

}  // namespace
