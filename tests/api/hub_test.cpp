#include "api/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  publishN(h, 6);                        // ring holds 3..6
  struct Case {
    uint64_t since;
    bool resumed;
    std::vector<uint64_t> backlog;
  } cases[] = {
      {0, false, {}},          {1, false, {}},  // 2 is gone: a gap
      {2, true, {3, 4, 5, 6}}, {5, true, {6}},
      {6, true, {}},           {7, false, {}},  // never given out by this hub: the server restarted
  };
  for (const auto& c : cases) {
    auto s = h.subscribe(c.since);
    EXPECT_EQ(s.resumed, c.resumed) << c.since;
    EXPECT_EQ(seqs(s.backlog), c.backlog) << c.since;
  }
  EXPECT_EQ(h.currentSeq(), 6u);
}

TEST(Hub, AClientQueueKeepsTheLatestPerKeyInNumberOrder) {
  Hub h(16, 8);
  auto slow = h.subscribe(0);
  auto pub = [&](const char* key) {
    return h.publish(key, [&](uint64_t seq) { return std::to_string(seq); });
  };
  pub("A");  // 1
  pub("B");  // 2
  pub("A");  // 3 replaces 1 and moves behind 2
  pub("");   // 4: no key, never replaced
  pub("");   // 5
  auto fast = h.subscribe(5);
  pub("B");  // 6 replaces 2
  EXPECT_EQ(slow.queue->size(), 4u);
  EXPECT_EQ(seqs(slow.queue->take(1)), std::vector<uint64_t>{3});
  EXPECT_EQ(seqs(slow.queue->take(1 << 20)), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(fast.queue->tryPop()->seq, 6u);
  EXPECT_FALSE(slow.queue->overflowed());
  h.unsubscribe(fast.queue);
  EXPECT_TRUE(fast.queue->closed());
  EXPECT_EQ(h.subscribers(), 1u);
}

TEST(Hub, AClientTooFarBehindIsMarkedNotSilentlyShort) {
  Hub h(16, 3);
  auto s = h.subscribe(0);
  for (int i = 0; i < 10; ++i) h.publish("same", [](uint64_t seq) { return std::to_string(seq); });
  EXPECT_FALSE(s.queue->overflowed());  // one device's states replace each other
  publishN(h, 3);
  EXPECT_TRUE(s.queue->overflowed());
  EXPECT_EQ(s.queue->size(), 4u);  // nothing was dropped; the client must start over
}

// The fan-out waits while a client that keeps reading is behind, and not for one that
// stopped reading or has caught up.
TEST(Hub, BehindMeansAReadingClientWithMoreThanTheDepthWaiting) {
  Hub h(64, 64);
  auto s = h.subscribe(0);
  publishN(h, 5);
  EXPECT_TRUE(h.behind(4, std::chrono::hours(1)));
  EXPECT_FALSE(h.behind(5, std::chrono::hours(1)));
  EXPECT_FALSE(h.behind(4, std::chrono::nanoseconds(0))) << "a client that stopped reading";
  (void)s.queue->take(1);
  EXPECT_FALSE(h.behind(4, std::chrono::hours(1)));
  h.unsubscribe(s.queue);
  publishN(h, 10);
  EXPECT_FALSE(h.behind(0, std::chrono::hours(1)));
}

// The pacing wait gives way to a user's change: it ends within a few milliseconds of the
// interrupt turning true, long before its limit.
TEST(Hub, AWaitForSlowReadersEndsWhenInterrupted) {
  Hub h(64, 64);
  auto s = h.subscribe(0);
  publishN(h, 10);
  std::atomic<bool> urgent = false;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    urgent = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.waitCaughtUp(2, std::chrono::hours(1), start + std::chrono::seconds(10),
                              [&] { return urgent.load(); }));
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A client taking changes: a person's change goes ahead of what waits and replaces the
// device's waiting messages in both lanes; a newer message replacing a waiting one goes
// whole (the waiting one's changes would be lost otherwise); a client taking whole
// messages sees none of that.
TEST(Hub, AChangesClientSendsAPersonsChangeFirstAndAReplacementWhole) {
  Hub h(64, 64);
  auto changes = h.subscribe(0, Form::kChanges);
  auto whole = h.subscribe(0);
  auto pub = [&](const char* key, bool urgent) {
    return h.publishForms(key, urgent, [](uint64_t seq) {
      return Encoded{"whole " + std::to_string(seq), "brief " + std::to_string(seq)};
    });
  };
  pub("A", false);  // 1
  pub("B", false);  // 2
  pub("C", false);  // 3
  pub("B", false);  // 4 replaces 2: whole
  pub("A", true);   // 5 a person's: ahead, and 1 is gone
  pub("A", false);  // 6 after 5, nothing of A waiting in number order: brief
  pub("C", true);   // 7 ahead, 3 gone
  pub("C", true);   // 8 replaces 7 ahead
  h.publish([](uint64_t seq) { return "plain " + std::to_string(seq); });  // 9
  std::vector<std::string> texts;
  for (const auto& m : changes.queue->take(1 << 20)) texts.push_back(*m.json);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"brief 5", "brief 8", "whole 4", "brief 6", "plain 9"}));
  texts.clear();
  for (const auto& m : whole.queue->take(1 << 20)) texts.push_back(*m.json);
  EXPECT_EQ(texts, (std::vector<std::string>{"whole 4", "whole 6", "whole 8", "plain 9"}));

  // A resuming client's backlog is in number order, each message in the client's form.
  auto resumed = h.subscribe(6, Form::kChanges);
  ASSERT_TRUE(resumed.resumed);
  texts.clear();
  for (const auto& m : resumed.backlog) texts.push_back(*m.json);
  EXPECT_EQ(texts, (std::vector<std::string>{"brief 7", "brief 8", "plain 9"}));
}

}  // namespace
}  // namespace corvane::api
