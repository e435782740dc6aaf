// The signal route, built once with the realisation this system uses and once with the
// portable one; ROUTE names the build, and so the suites. Each case runs in a process of its
// own, so the signals it blocks stay its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>


#include "shell/signals.h"

#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
#define SIGNAL_SUITE PASTE(ROUTE, _signal)

namespace {

class SIGNAL_SUITE : public ::testing::TestWithParam<int> {};

TEST_P(SIGNAL_SUITE, TheSignalMakesTheDescriptorReadableAndIsNotHandled) {
  shell::signalRoute route;
  ASSERT_TRUE(route.open());
  pollfd quiet{route.descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 0), 0);
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  pollfd ready{route.descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  route.close();
}

INSTANTIATE_TEST_SUITE_P(Signals, SIGNAL_SUITE, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
