// The two lines compared by their first byte: the faster one named, its time first; and what the
// check says of the balance the line in use offers.
#include <gtest/gtest.h>

#include <chrono>

#include "common/lines.h"
#include "doctor/checks.h"

namespace {

using std::chrono::milliseconds;

doctor::lineResult answeredAfter(std::optional<milliseconds> answer) {
  doctor::lineResult r{{}, common::Fail("-")};
  r.stages.answer = answer;
  return r;
}

TEST(DoctorComparison, NamesTheFasterLineWithItsTimeFirst) {
  const auto& [mainland, international] = common::Lines();
  const std::string m(mainland.name), i(international.name);
  const struct {
    std::optional<milliseconds> mainland, international;
    std::string why;  // empty: no comparison
  } rows[] = {
      {milliseconds(30), milliseconds(50), "从这里看，" + m + "更快（首字节 30 ms 对 50 ms）"},
      {milliseconds(80), milliseconds(20), "从这里看，" + i + "更快（首字节 20 ms 对 80 ms）"},
      {milliseconds(40), milliseconds(40), "从这里看，" + m + "更快（首字节 40 ms 对 40 ms）"},
      {std::nullopt, milliseconds(20), ""},
      {milliseconds(20), std::nullopt, ""},
  };
  for (const auto& row : rows) {
    const auto found = doctor::comparisonFinding(mainland, answeredAfter(row.mainland), international,
                                                 answeredAfter(row.international));
    EXPECT_EQ(found ? found->why : "", row.why);
  }
}

// Nothing for a line without the billing routes; a note, never a failure, for a refused token (the
// line's own finding fails for it) and for a balance used up.
TEST(DoctorBalance, ShowsWhatTheLineOffersAndNotesWhatNeedsDoing) {
  const std::string refused = "Token 已失效，请在仪表盘创建 Token 后重新连接。";
  const struct {
    const char* name;
    common::Result<std::optional<usage::Balance>> balance;
    std::string shown;  // empty: no finding
  } rows[] = {
      {"offered", usage::Balance{false, 5000, 3766, {}}, "✓ 余额 — 余额：$12.34（额度 $50.00，已用 $37.66） — 无需处理"},
      {"unlimited", usage::Balance{true, 0, 3766, {}}, "✓ 余额 — 额度：不限（已用 $37.66） — 无需处理"},
      {"used up", usage::Balance{false, 100, 100, {}},
       "! 余额 — 余额：$0.00（额度 $1.00，已用 $1.00） — 余额或可用额度不足，请在仪表盘查看。"},
      {"not offered", std::optional<usage::Balance>(), ""},
      {"token refused", common::Fail(common::Error::Problem("invalid_token", refused)),
       "! 余额 — 线路拒绝了 Token（invalid_token） — " + refused},
  };
  for (const auto& row : rows) {
    const auto found = doctor::balanceFinding(row.balance);
    EXPECT_EQ(found ? doctor::Format(*found) : "", row.shown) << row.name;
  }
}

}  // namespace
