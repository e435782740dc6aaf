// The token store when no Secret Service can be reached: each case points the process's session
// bus somewhere without one, or names none, before the first keyring call, and the token goes to
// the kernel's persistent keyring instead, under a key of the case's own home. Nothing the
// keyring calls started is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "platform/credentials.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

// A session bus that offers no services and activates none.
constexpr const char* bareBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct situation {
  const char* name;
  enum {
    bareBus,   // a live bus without a Secret Service
    deadBus,   // an address where no bus listens
    noAddress  // no address at all, on an X display, where D-Bus would start a bus of its own
  } bus;
  friend void PrintTo(const situation& s, std::ostream* os) { *os << s.name; }
};

class NoSecretService : public ::testing::TestWithParam<situation> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string socket = dir_ / "bus";
    if (GetParam().bus == situation::noAddress) {
      display_ = std::make_unique<support::Child>(
          "/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
      const auto number = display_->readLine();
      ASSERT_TRUE(number) << "Xvfb did not start";
      ::setenv("DISPLAY", (":" + *number).c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);  // no bus there either
      ::setenv("HOME", dir_.path().c_str(), 1);
      return;
    }
    if (GetParam().bus == situation::bareBus) {
      std::string config = bareBusConfig;
      config.replace(config.find("@SOCKET@"), 8, socket);
      support::writeFile(dir_ / "bus.conf", config);
      const std::string configArg = "--config-file=" + (dir_ / "bus.conf");
      const char* argv[] = {"dbus-daemon", "--nofork", configArg.c_str(), nullptr};
      ASSERT_EQ(::posix_spawnp(&bus_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
      for (int i = 0; i < 1000 && !support::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(support::exists(socket)) << "dbus-daemon did not start";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (bus_ > 0) {
      ::kill(bus_, SIGTERM);
      ::waitpid(bus_, nullptr, 0);
    }
    // What the keyring calls left running: none, and any there was goes (a bus started by
    // D-Bus's autolaunch holds SIGTERM blocked).
    const auto left = support::childrenBut({bus_, display_ ? display_->pid() : 0});
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
    for (const pid_t pid : left) ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
  }

  support::TempDir dir_;
  pid_t bus_ = 0;
  std::unique_ptr<support::Child> display_;
};

TEST_P(NoSecretService, TheTokenIsKeptInTheKernelKeyring) {
  ASSERT_EQ(platform::ActiveKeyring(), platform::Keyring::kernel);
  const auto none = platform::GetToken();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "请先保存 Token。");

  ASSERT_TRUE(platform::SaveToken("sk-orv-first-token"));
  ASSERT_TRUE(platform::SaveToken("sk-orv-a-valid-token"));  // replaces the first
  EXPECT_EQ(platform::GetToken(), "sk-orv-a-valid-token");

  // The kernel holds it, where the keyctl tool finds it; no file of the home does.
  const std::string key = "orvane:upstream-token-v1:" + dir_.path();
  // In a session keyring of its own, which possesses the persistent keyring once linked to it.
  const auto keyctl = [&](const std::string& verb) {
    return "keyctl session - sh -c 'keyctl " + verb + " $(keyctl search $(keyctl get_persistent @s) user \"$0\")' '" +
           key + "' 2>/dev/null";
  };
  const std::string read = keyctl("pipe");
  FILE* pipe = ::popen(read.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(buffer, n), "sk-orv-a-valid-token");
  EXPECT_EQ(::system(("grep -rq sk-orv-a-valid-token '" + dir_.path() + "'").c_str()) >> 8, 1);

  // The length check comes before any keyring call.
  const auto refused = platform::SaveToken("sk-orv-12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Token 无效。");
  (void)::system((keyctl("invalidate") + " >/dev/null").c_str());
}

INSTANTIATE_TEST_SUITE_P(Situations, NoSecretService,
                         ::testing::Values(situation{"NoSessionBus", situation::deadBus},
                                           situation{"NoBusAddressOnAnXDisplay", situation::noAddress},
                                           situation{"BusWithoutSecretService", situation::bareBus}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
