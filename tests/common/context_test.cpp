/*
 * Exercises cancellable contexts from the outside. A test derives a context from Background() or
 * from another derived context, ends it through its cancel function or its deadline, and then
 * looks at Done(), Err() and the callbacks given to OnDone. Ending flows from parent to child and
 * not back. Where timing matters, a second thread cancels or the shared timer fires.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using common::Context;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndWakers) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> woken = 0;
  child->OnDone([&] { ++woken; });
  EXPECT_FALSE(child->Done());
  cancelParent();
  cancelParent();  // a second cancel changes nothing
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err().error(), Context::Canceled());
  EXPECT_EQ(woken, 1);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  // Err() tests true while the context has not ended; only afterwards does error() hold a reason.
  EXPECT_TRUE(parent->Err());
}

TEST(Context, WakerOnEndedContextRunsAtOnceAndRemovedWakerNever) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int removed = 0;
  const auto id = ctx->OnDone([&] { ++removed; });
  ctx->RemoveOnDone(id);
  cancel();
  EXPECT_EQ(removed, 0);
  int late = 0;
  ctx->OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// What a callback refers to may be freed right after RemoveOnDone: it must not be running then.
TEST(Context, RemoveOnDoneWaitsForACallbackUnderWay) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false, finished = false;
  const auto id = ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  // The cancel function is copied by init-capture, since C++17 lambdas cannot capture a structured
  // binding by name.
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // The callback has started but still sleeps, so finished can be true below only if this call
  // blocks until it returns.
  ctx->RemoveOnDone(id);
  EXPECT_TRUE(finished);
  canceller.join();
  // From inside a callback, removing does not wait for itself.
  auto [other, cancelOther] = Context::WithCancel(Context::Background());
  std::uint64_t self = 0;
  // self is assigned before cancelOther() runs the callback, so the callback removes its own id.
  // The raw pointer keeps the stored callback from owning its context.
  self = other->OnDone([&, ctx = other.get()] { ctx->RemoveOnDone(self); });
  cancelOther();
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> woken = false;
  ctx->OnDone([&] { woken = true; });
  EXPECT_TRUE(ctx->WaitFor(10s));
  EXPECT_EQ(ctx->Err().error(), Context::DeadlineExceeded());
  // WaitFor may return before the callback has run, so this polls for up to 200 × 5 ms, about one
  // second.
  for (int i = 0; i < 200 && !woken; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(woken);
}

// Every deadline waits on one timer: a nearer deadline set after a far one still wakes its
// waiters when it passes, and a context gone before its deadline is skipped.
TEST(Context, DeadlinesShareOneTimer) {
  auto [far, cancelFar] = Context::WithTimeout(Context::Background(), 1h);
  Context::WithTimeout(Context::Background(), 10ms);  // dropped at once
  auto [near, cancelNear] = Context::WithTimeout(Context::Background(), 20ms);
  std::promise<void> woken;
  near->OnDone([&] { woken.set_value(); });
  EXPECT_EQ(woken.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(near->Err().error(), Context::DeadlineExceeded());
  EXPECT_FALSE(far->Done());
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  const auto soon = Context::Clock::now() + 1h;
  auto [parent, c1] = Context::WithDeadline(Context::Background(), soon);
  auto [later, c2] = Context::WithDeadline(parent, soon + 1h);
  // A child may shorten the parent's deadline but not extend it: asking for soon + 1h yields soon,
  // while soon - 1min stays.
  auto [earlier, c3] = Context::WithDeadline(parent, soon - 1min);
  EXPECT_EQ(later->Deadline(), soon);
  EXPECT_EQ(earlier->Deadline(), soon - 1min);
}

TEST(Context, WaitForReturnsAtCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx->WaitFor(60s));
  canceller.join();
  // Background is not cancelled here, so its wait runs out and returns false.
  EXPECT_FALSE(Context::Background()->WaitFor(1ms));
}

}  // namespace
