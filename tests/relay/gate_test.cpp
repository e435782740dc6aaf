/*
 * Sends a few rows of the gate's table to a real relay over a socket. An admitted row must reach
 * the upstream exactly once; a refused one must get the matching problem as JSON, with nothing
 * forwarded.
 */
#include <gtest/gtest.h>

#include "gate_cases.h"

namespace testing_relay {
namespace {

// The gate's rules are tables without sockets; these rows, one per outcome, show it is wired in.
class GateTable : public RelayTest, public testing::WithParamInterface<GateCase> {};

TEST_P(GateTable, Answer) {
  const auto& c = GetParam();
  const Answer a = roundTrip(fill(c.raw, host(), port));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, c.status);
  if (c.code.empty()) {
    EXPECT_EQ(upstream.requests().size(), 1u);
    return;
  }
  const auto problems = {relay::LocalOnlyProblem, relay::LocalAuthProblem, relay::UnsupportedRouteProblem};
  for (const auto& p : problems) {
    if (p.Code == c.code) {
      EXPECT_EQ(a.body, relay::problemJSON(p));
    }
  }
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(notes.all().empty());  // refusals are never notified
}

std::vector<GateCase> wiredCases() {
  std::vector<GateCase> rows;
  for (auto& c : gateCases()) {
    // One row for each status in the table: 200, 403, 401 and 404. Rows are picked by name, so
    // renaming one in gateCases() silently drops it here.
    if (c.name == "Admitted" || c.name == "Origin" || c.name == "NoKey" || c.name == "PostModels") rows.push_back(c);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Relay, GateTable, testing::ValuesIn(wiredCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace testing_relay
