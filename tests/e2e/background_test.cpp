// The start with the desktop session: the assistant started with --background on an X server
// with a tray shows no window, docks its tray icon and connects by itself; the user's own start
// then brings the window forward instead of an alert.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/assistant.h"

namespace e2e {
namespace {

// An X server of the test's own (Xvfb picks a free display) with a stand-in system tray that
// notes each docked icon in `dockLog`.
class Desktop {
 public:
  explicit Desktop(const std::string& dockLog)
      : server_("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}) {
    display_ = ":" + server_.readLine().value_or("");
    tray_ = std::make_unique<support::Child>(ORVANE_TRAY_OWNER, std::vector<std::string>{"120", dockLog},
                                             std::map<std::string, std::optional<std::string>>{{"DISPLAY", display_}});
    ready_ = tray_->readLine() == "tray ready";
  }
  ~Desktop() {
    tray_->signal(SIGTERM);
    tray_->wait();
    server_.signal(SIGTERM);
    server_.wait();
  }

  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }
  std::set<pid_t> processes() const { return {server_.pid(), tray_->pid()}; }
  // Whether the assistant's window is on the screen (mapped and viewable).
  bool windowShown() const {
    const Outcome o = runProgram("xwininfo", {"-display", display_, "-name", "Orvane 连接助手"}, {}, {}, 20s);
    return o.output.find("Map State: IsViewable") != std::string::npos;
  }

 private:
  support::Child server_;
  std::unique_ptr<support::Child> tray_;
  std::string display_;
  bool ready_ = false;
};

template <typename Check>
bool within(std::chrono::seconds limit, Check check) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST_F(Machine, TheBackgroundStartStaysInTheTrayUntilTheUserStartsItAgain) {
  Line line([](const support::UpstreamRequest&) { return answerStream("ok"); });
  const std::string dockLog = home / "docked";
  Desktop desktop(dockLog);
  ASSERT_TRUE(desktop.ready());
  userEnv = {{"DISPLAY", desktop.display()}, {"QT_QPA_PLATFORM", "xcb"}};

  // The window is looked for all along, also while the connect at start runs (a connect at
  // launch hides a window once it has connected). The connect has ended once the settings say
  // "connect at launch" again, after the patch: it turns that off until everything is in place,
  // and its end hides the window, also one that the user's start below would have shown.
  bool shown = false;
  support::Child background(ORVANE_E2E_ASSISTANT, {"--background"}, env());
  EXPECT_TRUE(within(30s, [&] {
    shown = shown || desktop.windowShown();
    return support::readFile(assistantDir() + "/codex-backup.json").find(R"("Phase":"active")") != std::string::npos &&
           support::readFile(assistantDir() + "/settings.json").find(R"("auto_connect":true)") != std::string::npos;
  })) << "no connect at the background start";
  EXPECT_TRUE(within(20s, [&] { return support::readFile(dockLog).find("docked") != std::string::npos; }))
      << "no tray icon";
  EXPECT_FALSE(shown || desktop.windowShown());

  // The user's own start: it ends at once, quietly, and the running assistant shows its window.
  const Outcome again = runProgram(ORVANE_E2E_ASSISTANT, {}, env(), {}, 30s);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, "");
  EXPECT_TRUE(within(10s, [&] { return desktop.windowShown(); }));
  // A second start with the session finds it running and leaves it be.
  EXPECT_EQ(runProgram(ORVANE_E2E_ASSISTANT, {"--background"}, env(), {}, 30s).status, 0);
  quit(background);
}

// The threads of a process by name: the program's own carry its name (it names none), Qt's and
// GLib's their own.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = support::readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::ranges::sort(names);
  return names;
}

// How often each of the program's own threads (those named `program`) but the main one has gone
// to sleep, by thread id. Qt's and GLib's own threads are named and left out: the bus may wake them.
std::map<std::string, std::string> sleeps(pid_t pid, const std::string& program) {
  std::map<std::string, std::string> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = support::readFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (task.path().filename() == std::to_string(pid) || name != program) continue;
    const std::string status = support::readFile(task.path() / "status");
    const auto at = status.find("voluntary_ctxt_switches");
    if (at != std::string::npos) counts[task.path().filename()] = status.substr(at, status.find('\n', at) - at);
  }
  return counts;
}

// A connected window left alone runs the Qt main thread, the shell's loop, the relay and the usage
// writer of its own, and nothing more: every other piece of work has a thread only while it runs.
// While nothing changes, none of them wakes (the verification waits for a change of the files).
TEST_F(Machine, AConnectedIdleWindowRunsFewThreadsOfItsOwn) {
  Line line([](const support::UpstreamRequest&) { return answerStream("ok"); });
  const auto assistant = startAssistant();
  const std::string program = std::filesystem::path(ORVANE_E2E_ASSISTANT).filename().string().substr(0, 15);
  std::vector<std::string> names;
  // The connect's own work ends soon after it has connected.
  EXPECT_TRUE(within(20s, [&] {
    names = threadNames(assistant->pid());
    return std::ranges::count(names, program) <= 4;
  })) << [&names] {
    std::string all;
    for (const auto& n : names) all += n + "; ";
    return all;
  }();
  // The connect's own writes are verified once more, up to five seconds after it; then quiet.
  std::this_thread::sleep_for(6s);
  const auto before = sleeps(assistant->pid(), program);
  std::this_thread::sleep_for(7s);  // longer than the five seconds the verification once ticked at
  EXPECT_EQ(sleeps(assistant->pid(), program), before);
  quit(*assistant);
}

// On an X display without a session bus (no address, no user bus), the window and its tray icon
// launch no bus of their own: after the quit nothing it started is left running (this test is
// the sub-reaper of whatever was).
TEST_F(Machine, WithoutASessionBusTheWindowLeavesNothingRunning) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string dockLog = home / "docked";
  Desktop desktop(dockLog);
  ASSERT_TRUE(desktop.ready());
  const std::string runtime = home / "run";  // the user's runtime directory, without a bus
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  userEnv = {{"DISPLAY", desktop.display()},
             {"QT_QPA_PLATFORM", "xcb"},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"XDG_RUNTIME_DIR", runtime}};
  {
    support::Child window(ORVANE_E2E_ASSISTANT, {}, env());
    EXPECT_TRUE(within(30s, [&] { return support::readFile(dockLog).find("docked") != std::string::npos; }))
        << "no tray icon";
    EXPECT_TRUE(within(10s, [&] { return desktop.windowShown(); }));
    quit(window);
  }
  const auto left = support::childrenBut(desktop.processes());
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  for (const pid_t pid : left) ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
}

}  // namespace
}  // namespace e2e
