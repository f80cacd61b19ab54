#include "api/hub.hpp"

#include <gtest/gtest.h>

namespace corvane::api {
namespace {

uint64_t publishN(Hub& h, int n) {
  uint64_t last = 0;
  for (int i = 0; i < n; ++i) last = h.publish([](uint64_t seq) { return std::to_string(seq); });
  return last;
}

std::vector<uint64_t> seqs(const std::vector<Message>& ms) {
  std::vector<uint64_t> out;
  for (const auto& m : ms) out.push_back(m.seq);
  return out;
}

TEST(Hub, ResumeRules) {
  Hub h(4, 8);  // a ring of four keeps the cases small
  auto fresh = h.subscribe(0);
  EXPECT_FALSE(fresh.resumed);
  EXPECT_FALSE(h.subscribe(3).resumed);  // nothing held yet
  publishN(h, 6);                          // ring holds 3..6
  struct Case {
    uint64_t since;
    bool resumed;
    std::vector<uint64_t> backlog;
  } cases[] = {
      {0, false, {}},
      {1, false, {}},  // 2 is gone: a gap
      {2, true, {3, 4, 5, 6}},
      {5, true, {6}},
      {6, true, {}},
      {7, false, {}},  // never given out by this hub: the server restarted
  };
  for (const auto& c : cases) {
    auto s = h.subscribe(c.since);
    EXPECT_EQ(s.resumed, c.resumed) << c.since;
    EXPECT_EQ(seqs(s.backlog), c.backlog) << c.since;
  }
  EXPECT_EQ(h.currentSeq(), 6u);
}

TEST(Hub, FullQueueMissesOnlyForThatClient) {
  Hub h(16, 2);
  auto slow = h.subscribe(0);
  publishN(h, 3);
  auto fast = h.subscribe(3);
  publishN(h, 1);
  EXPECT_EQ(slow.queue->size(), 2u);
  EXPECT_EQ(slow.queue->tryPop()->seq, 1u);
  EXPECT_EQ(fast.queue->tryPop()->seq, 4u);
  h.unsubscribe(fast.queue);
  EXPECT_TRUE(fast.queue->closed());
  EXPECT_EQ(h.subscribers(), 1u);
}

}  // namespace
}  // namespace corvane::api
