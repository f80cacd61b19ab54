/*
 * Pins how cancellation and deadlines travel down a tree of contexts, and how a bounded queue
 * refuses, drains and wakes. Both are used for stopping work, so the checks dwell on what happens
 * after the end: late callbacks, repeated cancels, and items left in a closed queue.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/queue.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context a = root.child();
  Context b = a.child();
  int fired = 0;
  // The returned registration must stay alive for as long as the callback is wanted.
  auto reg = b.onCancel([&] { ++fired; });
  a.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(is(*b.err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  a.cancel();
  EXPECT_EQ(fired, 1);
  int late = 0;
  // On a context that has already ended, the callback runs during registration instead of being
  // lost.
  auto reg2 = b.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  Context root;
  Context t = root.withTimeout(20ms);
  Context c = t.child();
  // A child cannot outlive its parent: the hour asked for is cut to the 20 ms of t.
  Context longer = t.withTimeout(1h);
  EXPECT_FALSE(c.done());
  EXPECT_EQ(longer.deadline(), t.deadline());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(is(*c.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(root.done());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  Context c;
  int fired = 0;
  {
    // Leaving the block destroys the registration, which removes the callback before the cancel.
    auto reg = c.onCancel([&] { ++fired; });
  }
  c.cancel();
  EXPECT_EQ(fired, 0);
}

TEST(BoundedQueue, DropsWhenFullAndDrainsAfterClose) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  q.close();
  // Closing refuses new items but keeps 1 and 2 for the reader; the queue is finished once they
  // are taken.
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(1s), 1);
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_TRUE(q.finished());
  EXPECT_EQ(q.pop(1s), std::nullopt);
}

TEST(BoundedQueue, PopWakesOnPushFromAnotherThread) {
  BoundedQueue<int> q(4);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.tryPush(7);
  });
  EXPECT_EQ(q.pop(5s), 7);
  t.join();
}

}  // namespace
}  // namespace corvane
