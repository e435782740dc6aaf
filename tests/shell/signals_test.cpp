// The signal route, built once with the realisation this system uses and once with the
// portable one; ROUTE names the build, and so the suites. Each case runs in a process of its
// own, so the signals it blocks stay its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "shell/signals.h"

#define PASTE_(a, b) a##b
#define PASTE(a, b) PASTE_(a, b)
#define SIGNAL_SUITE PASTE(ROUTE, _signal)
#define WAKE_SUITE PASTE(ROUTE, _wake)

namespace {

class SIGNAL_SUITE : public ::testing::TestWithParam<int> {};

TEST_P(SIGNAL_SUITE, TheSignalEndsTheWaitAndIsNotHandled) {
  shell::signalRoute route;
  ASSERT_TRUE(route.open());
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  EXPECT_TRUE(route.wait());
  route.close();
}

INSTANTIATE_TEST_SUITE_P(Signals, SIGNAL_SUITE, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST(WAKE_SUITE, AWakeFromAnotherThreadEndsTheWaitWithoutASignal) {
  shell::signalRoute route;
  ASSERT_TRUE(route.open());
  std::thread waker([&route] { route.wake(); });
  EXPECT_FALSE(route.wait());
  waker.join();
  route.close();
}

TEST(WAKE_SUITE, AWakeBeforeTheWaitStillEndsIt) {
  shell::signalRoute route;
  ASSERT_TRUE(route.open());
  route.wake();
  EXPECT_FALSE(route.wait());
  route.close();
}

}  // namespace
