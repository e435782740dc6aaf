// The two lines compared by their first byte: the faster one named, its time first.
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

}  // namespace
