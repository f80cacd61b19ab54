// Small fleets for the plan tests.
#pragma once

#include <string>
#include <vector>

#include "plan/plan.hpp"

namespace corvane::plan::testfleet {

// A block that follows the device universe.
inline fixtures::Block fixed(std::string key, std::string label, int64_t universe, int64_t channel,
                             int64_t channels) {
  // The braces fill fixtures::Block by position, so the order here must follow its field order.
  // Universe, channel and channels are all int64_t, and swapping two of them would still compile.
  return fixtures::Block{
      std::move(key), std::move(label), universe, channel, channels, false, false, 0};
}

// An output block: it carries its own universe.
inline fixtures::Block output(int n, int64_t universe, int64_t channel, int64_t channels,
                              int64_t pixel = 3) {
  // The key counts from 0 and the label from 1: output(2, ...) has the key "out.2" and the label
  // "Output 3". Member refs use the key, while plan warnings quote the label.
  return fixtures::Block{"out." + std::to_string(n),
                         "Output " + std::to_string(n + 1),
                         universe,
                         channel,
                         channels,
                         true,
                         channels == 0,
                         pixel};
}

inline Device device(std::string mac, std::string id, std::vector<fixtures::Block> blocks,
                     std::string net = "10.0.0.0/24") {
  Device d{.MAC = std::move(mac), .ID = std::move(id), .Online = true};
  d.Layout.Blocks = std::move(blocks);
  if (!net.empty()) {
    d.Net = parsePrefix(net).value();
    d.IP = d.Net.addr();
  }
  return d;
}

inline Member member(std::string ref, std::string delivery = "",
                     std::optional<Address> pin = std::nullopt) {
  return Member{.Ref = std::move(ref), .Pin = pin, .Delivery = std::move(delivery)};
}

// The start is not checked against first and last, so a test can place it anywhere.
inline Group group(int64_t first, int64_t last, Address start, std::vector<Member> members) {
  return Group{.ID = "g1",
               .Name = "Truss",
               .Start = start,
               .First = first,
               .Last = last,
               .Round = "block",
               .Budget = 512,
               .Members = std::move(members)};
}

}  // namespace corvane::plan::testfleet
