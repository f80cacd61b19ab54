/*
 * Runs a hundred short coroutines through runAll on one io_context and counts how they ran. A
 * single thread calls io.run(), so the tasks share plain counters without a lock.
 */
#include "common/asio_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Every task runs, an exception ends only its own, and no more than the limit run at once.
TEST(RunAll, RunsEveryTaskAtMostLimitAtATime) {
  boost::asio::io_context io;
  std::vector<int> ran(100, 0);
  size_t running = 0, most = 0;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await runAll(
            ran.size(),
            [&](size_t i) -> boost::asio::awaitable<void> {
              // The coroutine takes its state as parameters, which live in its frame. Captures
              // would live in this temporary lambda, which is gone before the coroutine finishes.
              return [](size_t i, std::vector<int>& ran, size_t& running,
                        size_t& most) -> boost::asio::awaitable<void> {
                // Counted before the timer suspends the task; without that wait the tasks would
                // never overlap.
                most = std::max(most, ++running);
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1ms);
                co_await t.async_wait(boost::asio::use_awaitable);
                --running;
                ++ran[i];
                // Thrown after the counting, so the ten failing tasks still show up as run.
                if (i % 10 == 0) throw std::runtime_error("one task fails");
              }(i, ran, running, most);
            },
            8);
        finished = true;
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 100);
  // Equality also proves that the limit is reached, not just respected.
  EXPECT_EQ(most, 8u);
}

}  // namespace
}  // namespace corvane
