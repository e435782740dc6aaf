// The real entry point started the way a confused user or a careless script starts it: standard
// streams closed, a pipe where a file should be, a path the desktop cannot name, Ctrl+C at the
// token prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "common/settings.h"
#include "shell/home.h"
#include "support/tls_upstream.h"

namespace {

using support::Child;
using testing_shell::Home;
using namespace std::chrono_literals;

const std::string token = "sk-orv-0123456789";
constexpr const char* choiceUnreadable =
    "无法读取自启动设置文件 autostart.json。请运行 orvane-assistant autostart on 或 off 重新选择。";

// A line that offers the one model the cases connect with.
support::TlsUpstream modelLine() {
  return support::TlsUpstream(
      [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})"); },
      support::linePort(common::settings::MainlandLine));
}

class OddStart : public Home {
 protected:
  // The program with `args`, its standard streams first rearranged by the shell words `streams`.
  std::unique_ptr<Child> startWith(const std::string& streams, const std::vector<std::string>& args,
                                   const std::string& program = ORVANE_SCRIPTED_ASSISTANT) const {
    std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" " + streams, program};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    return std::make_unique<Child>("/bin/sh", shArgs, env());
  }
  // A command run to its end: its exit status and everything it wrote.
  std::pair<std::optional<int>, std::string> command(const std::vector<std::string>& args,
                                                     const std::string& program = ORVANE_SCRIPTED_ASSISTANT) const {
    auto c = startWith("</dev/null 2>&1", args, program);
    std::string output;
    while (const auto line = c->readLine()) output += *line + "\n";
    return {c->wait(), output};
  }
  std::string entry() const { return home / ".config/autostart/orvane-assistant.desktop"; }
};

std::string linkTarget(pid_t pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Started with standard input and error closed, the assistant opens /dev/null on them before
// anything of its own could take their numbers (the lock file, the signal route's descriptors).
TEST_F(OddStart, ClosedStandardStreamsAreOpenedOnDevNull) {
  auto c = startWith("<&- 2>&-", {});
  ASSERT_TRUE(c->readUntil("run "));
  EXPECT_EQ(linkTarget(c->pid(), 0), "/dev/null");
  EXPECT_EQ(linkTarget(c->pid(), 2), "/dev/null");
  c->signal(SIGTERM);
  EXPECT_TRUE(c->readUntil("stopped"));
  EXPECT_EQ(c->wait(), 0);
}

TEST_F(OddStart, ConnectSaysThatStandardInputIsClosed) {
  auto c = startWith("<&- 2>&1", {"connect", "--line", "mainland", "--model", "gpt-x"});
  EXPECT_EQ(c->readLine(),
            "标准输入已关闭，读不到 Token。请在终端上运行后输入，或用 printf '%s\\n' \"$TOKEN\" | orvane-assistant "
            "connect 传入。");
  EXPECT_EQ(c->wait(), 1);
}

// Ctrl+C while the token is typed without echo ends the command and leaves the terminal as it
// found it.
TEST_F(OddStart, CtrlCAtTheTokenPromptGivesTheEchoBack) {
  const auto [master, terminal] = support::openPseudoTerminal();
  ASSERT_GE(master, 0);
  const int side = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(side, 0);
  const auto echoing = [side] {
    termios t{};
    return ::tcgetattr(side, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());

  // The command in a session of its own whose controlling terminal is the pseudo-terminal, so
  // that ^C typed there is its SIGINT.
  Child c("/usr/bin/setsid",
          {"/bin/sh", "-c", "exec \"$0\" connect <>\"$1\" >&0 2>&0", ORVANE_SCRIPTED_ASSISTANT, terminal}, env());
  for (int i = 0; i < 2000 && echoing(); ++i) ::usleep(10000);
  ASSERT_FALSE(echoing()) << "no prompt without echo";
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  EXPECT_EQ(c.wait(), -SIGINT);
  EXPECT_TRUE(echoing());
  ::close(side);
  ::close(master);
}

// A pipe at autostart.json blocks no command: each reads past it or says what is wrong and how
// to mend it, and restore still takes the session's entry away.
TEST_F(OddStart, APipeAtTheAutostartChoiceHangsNoCommand) {
  const auto line = modelLine();
  std::filesystem::create_directories(assistantDir());
  ASSERT_EQ(::mkfifo((assistantDir() + "/autostart.json").c_str(), 0600), 0);

  EXPECT_EQ(command({"autostart", "status"}), std::make_pair(std::optional<int>(1), std::string(choiceUnreadable) + "\n"));

  auto c = startWith("2>&1", {"connect", "--line", "mainland", "--model", "gpt-x"});
  c->write(token);
  c->closeInput();
  ASSERT_TRUE(c->readUntil("已连接：")) << testing::PrintToString(c->seen());
  EXPECT_EQ(c->readUntil("无法读取自启动设置文件"), choiceUnreadable);
  c->signal(SIGTERM);
  EXPECT_EQ(c->wait(), 0);
  EXPECT_FALSE(support::exists(entry()));

  std::filesystem::create_directories(std::filesystem::path(entry()).parent_path());
  support::writeFile(entry(), "[Desktop Entry]\nType=Application\nName=Orvane 连接助手\nExec=/usr/bin/true\n");
  const auto [status, said] = command({"restore", "--yes"});
  EXPECT_EQ(status, 0) << said;
  EXPECT_FALSE(support::exists(entry()));
}

// Installed where no Exec value can start it ("%" needs env, and env takes a word with "=" for
// a variable), the assistant says so when autostart is turned on and after a connect, instead of
// reporting it on.
TEST_F(OddStart, AProgramPathNoEntryCanStartIsToldNotReportedOn) {
  const auto line = modelLine();
  const std::string program = home / "apps/100%=done/orvane-assistant";
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  std::filesystem::copy_file(ORVANE_SCRIPTED_ASSISTANT, program);
  const std::string unstartable = "助手程序所在的路径无法写进自启动项，登录后连接助手不会自动启动；请把它安装到其他路径。";

  EXPECT_EQ(command({"autostart", "on"}, program), std::make_pair(std::optional<int>(1), unstartable + "\n"));

  auto c = startWith("", {}, program);
  ASSERT_TRUE(c->readUntil("run "));
  c->write("action 1 0\t" + token + "\tgpt-x\t");
  const auto connected = c->readUntil("update 10");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->substr(13), unstartable);
  quit(*c);
  EXPECT_FALSE(support::exists(entry()));
}

}  // namespace
