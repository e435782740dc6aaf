// The token store when no Secret Service can be reached: each case points the process's session
// bus somewhere without one before the first keyring call.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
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

TEST_P(NoSecretService, EachOperationGivesItsOwnMessage) {
  const auto token = platform::GetToken();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "读取钥匙串失败，请允许助手访问已保存的 Token。");

  const auto saved = platform::SaveToken("sk-orv-a-valid-token");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "保存钥匙串失败，请检查钥匙串权限。");

  // The length check comes before any keyring call.
  const auto refused = platform::SaveToken("sk-orv-12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Token 无效。");
}

INSTANTIATE_TEST_SUITE_P(Situations, NoSecretService,
                         ::testing::Values(situation{"NoSessionBus", false},
                                           situation{"BusWithoutSecretService", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
