// The shell's worker on its own: order, waiting, and the end.
#include "shell/worker.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Worker, RunsTasksInTheOrderPostedAndWaitSeesThemAll) {
  shell::worker w;
  std::vector<int> ran;
  // The tasks fill the vector without a lock; reading it below is sound only because Wait returns
  // after the last one has run.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.Post([&ran, i] { ran.push_back(i); }));
  w.Wait();
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(Worker, StopRunsWhatIsQueuedThenRefusesPosts) {
  shell::worker w;
  int ran = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.Post([&ran] { ++ran; }));
  w.Stop();
  EXPECT_EQ(ran, 10);
  // A refused task must also never run, so the count is still 10 after Wait.
  EXPECT_FALSE(w.Post([&ran] { ++ran; }));
  w.Wait();
  EXPECT_EQ(ran, 10);
}

TEST(Worker, WaitWithNothingPostedReturnsAtOnce) {
  shell::worker w;
  w.Wait();
}

}  // namespace
