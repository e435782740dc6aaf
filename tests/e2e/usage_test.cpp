// What the relay records of real Codex turns: the numbers the line's completed event names,
// one record per turn, two CLIs at once included.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/assistant.h"

namespace e2e {
namespace {

const nlohmann::json turnUsage = {{"input_tokens", 1234},
                                  {"input_tokens_details", {{"cached_tokens", 1000}}},
                                  {"output_tokens", 56},
                                  {"output_tokens_details", {{"reasoning_tokens", 7}}},
                                  {"total_tokens", 1290}};

TEST_F(Machine, TwoCodexTurnsAtOnceAreRecordedWithTheLinesUsage) {
  Line line([](const support::UpstreamRequest&) { return answerStream("counted", turnUsage); });
  auto assistant = startAssistant();
  Outcome first, second;
  std::thread other([&] { second = codexExec("one"); });
  first = codexExec("two");
  other.join();
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(second.status, 0) << second.output;

  // Written off the relay's thread: wait (bounded) for both rows.
  const std::string query =
      "SELECT route, model, outcome, status, input_tokens, cached_tokens, output_tokens, reasoning_tokens "
      "FROM exchanges WHERE route = '/responses' ORDER BY at";
  std::string rows;
  for (int i = 0; i < 100; ++i) {
    rows = runProgram("sqlite3", {"-readonly", assistantDir() + "/usage.db", query}, env(), {}, 10s,
                      Output::StdoutOnly)
               .output;
    if (std::count(rows.begin(), rows.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  const std::string row = "/responses|" + Model + "|completed|200|1234|1000|56|7\n";
  EXPECT_EQ(rows, row + row);
  EXPECT_EQ(line.responseCalls().size(), 2u);

  // The command line reads the same database while the window runs.
  const Outcome report = runProgram(ORVANE_E2E_ASSISTANT, {"usage", "--json"}, env(), {}, 30s, Output::StdoutOnly);
  EXPECT_EQ(report.status, 0);
  const auto summary = nlohmann::json::parse(report.output, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << report.output;
  EXPECT_EQ(summary["today"]["input"], 2 * 1234) << report.output;
  quit(*assistant);
}

}  // namespace
}  // namespace e2e
