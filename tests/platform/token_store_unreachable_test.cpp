// The token store when no Secret Service can be reached: each case points the process's session
// bus somewhere without one before the first keyring call, and the token goes to the kernel's
// persistent keyring instead, under a key of the case's own home.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/credentials.h"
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
  bool bareBus;  // a live bus without a Secret Service; otherwise no bus at all
  friend void PrintTo(const situation& s, std::ostream* os) { *os << s.name; }
};

class NoSecretService : public ::testing::TestWithParam<situation> {
 protected:
  void SetUp() override {
    const std::string socket = dir_ / "bus";
    if (GetParam().bareBus) {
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
  }

  support::TempDir dir_;
  pid_t bus_ = 0;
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
                         ::testing::Values(situation{"NoSessionBus", false},
                                           situation{"BusWithoutSecretService", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
