// A program's output read with its background jobs cleared: what a login shell's start-up files
// leave running (`sleep &`, nohup, setsid, a daemon's double fork) ends with the run.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct LeftRow {
  const char* name;
  std::string start;  // shell text that starts `$job` in the background its own way
  friend void PrintTo(const LeftRow& row, std::ostream* os) { *os << row.name; }
};

class LeftBehind : public ::testing::TestWithParam<LeftRow> {};

// Whether the processes whose ids are listed in `file` are all gone. Each job writes its own id
// before it becomes a long sleep.
bool allGone(const std::string& file, std::size_t expected) {
  std::istringstream ids(support::readFile(file));
  std::size_t seen = 0;
  for (pid_t pid = 0; ids >> pid; ++seen) {
    if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
  }
  return seen == expected;
}

TEST_P(LeftBehind, EndsWithTheRun) {
  support::TempDir dir;
  const std::string ids = dir / "ids";
  support::writeFile(dir / "job", "echo $$ >>'" + ids + "'\nexec sleep 300\n");
  const std::string script = "job='sh " + (dir / "job") + "'\n" + GetParam().start + "\nwhile ! [ -s '" + ids +
                             "' ]; do sleep 0.05; done\necho done\n";
  const auto out = platform::programOutput({"/bin/sh", "-c", script}, std::nullopt, 20s, *common::Context::Background());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "done\n");
  EXPECT_TRUE(allGone(ids, 1)) << support::readFile(ids);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, LeftBehind,
    ::testing::Values(LeftRow{"Background", "eval \"$job\" &"},
                      LeftRow{"Nohup", "eval \"nohup $job\" >/dev/null 2>&1 &"},
                      LeftRow{"OwnSession", "eval \"setsid $job\" &"},
                      LeftRow{"OwnProcessGroup", "set -m; eval \"$job\" & set +m"},
                      // As ssh-agent and other daemons do: fork, the parent ends, the child starts a session.
                      LeftRow{"DaemonsDoubleFork", "(eval \"setsid -f $job\" &)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Past the limit the program and its jobs are killed alike.
TEST(ProgramOutput, TheLimitEndsTheProgramAndItsJobs) {
  support::TempDir dir;
  const std::string ids = dir / "ids";
  support::writeFile(dir / "job", "echo $$ >>'" + ids + "'\nexec sleep 300\n");
  const std::string script = "setsid -f sh '" + (dir / "job") + "'\nexec sh '" + (dir / "job") + "'\n";
  const auto start = std::chrono::steady_clock::now();
  const auto out = platform::programOutput({"/bin/sh", "-c", script}, std::nullopt, 1s, *common::Context::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "time limit");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(allGone(ids, 2)) << support::readFile(ids);
}

TEST(ProgramOutput, StatusAndStartFailuresAreTold) {
  const auto ctx = common::Context::Background();
  EXPECT_EQ(platform::programOutput({"/bin/sh", "-c", "echo hi; exit 3"}, std::nullopt, 5s, *ctx).error().Message(),
            "exit status 3");
  EXPECT_EQ(platform::programOutput({"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, 5s, *ctx).error().Message(),
            "signal 15");
  const auto missing = platform::programOutput({"/nonexistent/program"}, std::nullopt, 5s, *ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().SystemError(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::programOutput({"/bin/echo", "x"}, std::nullopt, 5s, *ctx, 1).value_or(""), "x");
}

}  // namespace
