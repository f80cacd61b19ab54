// The daemon's run-time switches, as the API sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvane::api {

// What discovery leaves out and adds, as the settings hold it.
struct DiscoveryConfig {
  std::vector<std::string> disabledInterfaces;
  std::vector<std::string> extraCIDRs;
  bool includeLoopback = false;
};

class Control {
 public:
  virtual ~Control() = default;
  [[nodiscard]] virtual DiscoveryConfig Discovery() const = 0;
  [[nodiscard]] virtual std::string DiscoveryError() const = 0;
  [[nodiscard]] virtual bool ListenWanted() const = 0;
  [[nodiscard]] virtual bool Listening() const = 0;
  [[nodiscard]] virtual std::string MDNSName() const = 0;
  [[nodiscard]] virtual bool Paused() const = 0;
  // Discovery replies dropped because the reply queue was full, since the process started.
  [[nodiscard]] virtual uint64_t RepliesDropped() const { return 0; }
  [[nodiscard]] virtual Result<> SetDiscovery(const DiscoveryConfig& c) = 0;
  [[nodiscard]] virtual Result<> SetListening(bool on) = 0;
  [[nodiscard]] virtual Result<> SetPaused(bool paused) = 0;
};

}  // namespace corvane::api
