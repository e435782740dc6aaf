// A program's output read with its background jobs cleared: what a login shell's start-up files
// leave running (`sleep &`, nohup, setsid, a daemon's double fork) ends with the run.
#include "platform/process.h"

#include "platform/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "support/process.h"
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

// What `run` answers when called from a process whose controlling terminal is a new
// pseudo-terminal, in its foreground, as a command typed at a prompt is. The process is a fork
// of this single-threaded test; its answer comes back over a pipe.
std::string atATerminal(const std::function<std::string()>& run) {
  const auto [master, terminal] = support::openPseudoTerminal();
  if (master < 0) return "no pseudo-terminal";
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    std::string said = "no terminal";
    if (::setsid() >= 0) {
      const int fd = ::open(terminal.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0) said = run();
    }
    (void)!::write(answer[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(answer[0]);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return said;
}

// Run at a user's terminal, the program has none: job control it turns on cannot stop it (it
// would be a background group there), it cannot open the terminal to read keys, and its job
// still ends with the run.
TEST(ProgramOutput, AtATerminalTheProgramRunsWithoutIt) {
  support::TempDir dir;
  const std::string ids = dir / "ids";
  support::writeFile(dir / "job", "echo $$ >>'" + ids + "'\nexec sleep 300\n");
  const std::string script = "set -m; sh '" + (dir / "job") + "' & while ! [ -s '" + ids +
                             "' ]; do sleep 0.05; done\nif (: </dev/tty) 2>/dev/null; then echo terminal; else echo none; fi\n";
  const std::string said = atATerminal([&] {
    const auto out = platform::programOutput({"/bin/sh", "-c", script}, std::nullopt, 20s, *common::Context::Background());
    return out ? *out : out.error().Message();
  });
  EXPECT_EQ(said, "none\n");
  EXPECT_TRUE(allGone(ids, 1)) << support::readFile(ids);
}

// The session bus as the user's environment names it, or none.
struct BusRow {
  const char* name;
  std::optional<std::string> address;
  friend void PrintTo(const BusRow& row, std::ostream* os) { *os << row.name; }
};

class SessionBus : public ::testing::TestWithParam<BusRow> {};

// Without a bus, ours names one that no library can reach (so none launches a bus), and the
// programs we start, the terminal too, get the environment as the user gave it.
TEST_P(SessionBus, ForbiddingALaunchLeavesTheProgramsTheUsersEnvironment) {
  support::TempDir runtime;  // the user's runtime directory, without a bus in it
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  if (GetParam().address) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", GetParam().address->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  platform::ForbidBusLaunch();
  EXPECT_EQ(platform::SessionBus(), GetParam().address.has_value());
  const std::string given = GetParam().address.value_or("none");
  const auto out = platform::programOutput({"/bin/sh", "-c", "echo \"${DBUS_SESSION_BUS_ADDRESS-none}\""}, std::nullopt,
                                           5s, *common::Context::Background());
  EXPECT_EQ(out.value_or(""), given + "\n");
  std::string terminals = "none";
  for (const auto& e : platform::terminalEnvironment()) {
    if (e.starts_with("DBUS_SESSION_BUS_ADDRESS=")) terminals = e.substr(e.find('=') + 1);
  }
  EXPECT_EQ(terminals, given);
}

INSTANTIATE_TEST_SUITE_P(Buses, SessionBus,
                         ::testing::Values(BusRow{"None", std::nullopt}, BusRow{"TheUsers", "unix:path=/run/user/1000/bus"}),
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
