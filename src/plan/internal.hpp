// Pieces shared by the plan's translation units; not part of the package's interface.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plan/plan.hpp"

namespace corvane::plan::internal {

// The fleet as one plan sees it: devices by MAC (the last of a repeated MAC wins), the
// group's member refs, and placeholders lent the network of the group's first member
// device that has one. Holds pointers into the vector it was made from.
class DeviceIndex {
 public:
  DeviceIndex(const std::vector<Device>& devices, const Group& group);
  DeviceIndex(const DeviceIndex&) = delete;
  DeviceIndex& operator=(const DeviceIndex&) = delete;

  [[nodiscard]] const Device* find(std::string_view mac) const;
  [[nodiscard]] bool isMember(std::string_view ref) const;
  // Every device in the order given.
  [[nodiscard]] const std::vector<const Device*>& all() const { return order_; }

 private:
  std::unordered_map<std::string_view, const Device*> byMAC_;
  std::vector<const Device*> order_;
  std::set<std::string, std::less<>> members_;
  std::deque<Device> planned_;  // placeholders with the borrowed network
};

[[nodiscard]] std::string label(const Device& d);
[[nodiscard]] const fixtures::Block* blockOf(const Device& d, std::string_view key);
[[nodiscard]] std::string scopeOf(std::string_view delivery, const Device& d);
[[nodiscard]] std::vector<NetChange> buildNetwork(const DeviceIndex& devices, const Group& group);

}  // namespace corvane::plan::internal
