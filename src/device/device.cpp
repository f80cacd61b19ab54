/*
 * Maps presence states to their written names and back through one table, so the two directions
 * cannot disagree, and makes the keys that placeholder records are held under.
 */
#include "device/device.hpp"

#include <sys/random.h>

#include <array>
#include <chrono>

namespace corvane::device {

namespace {

struct StateName {
  State state;
  std::string_view text;
};

constexpr std::array<StateName, 5> kStateNames{{
    {State::Planned, "planned"},
    {State::NeverSeen, "never_seen"},
    {State::Online, "online"},
    {State::Stale, "stale"},
    {State::Offline, "offline"},
}};

}  // namespace

std::string_view stateText(State s) {
  for (const auto& n : kStateNames) {
    if (n.state == s) return n.text;
  }
  // A value outside the table gets a text that parseState does not accept back.
  return "unknown";
}

std::optional<State> parseState(std::string_view text) {
  for (const auto& n : kStateNames) {
    if (n.text == text) return n.state;
  }
  return std::nullopt;
}

std::string PlannedKey() {
  std::array<unsigned char, 4> b{};
  // A short read counts as a failure too: the bytes it left at zero would make the key less
  // random.
  if (getrandom(b.data(), b.size(), 0) == static_cast<ssize_t>(b.size())) {
    return fmt::format("PLAN-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("PLAN-{}", ns);
}

}  // namespace corvane::device
