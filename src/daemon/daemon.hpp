// The running manager: opens the database and the registry, serves the API and the page on
// one HTTP listener, runs discovery (listener, prober, the observer that feeds the registry,
// a wave every 15 s) and the presence sweep (every 5 s), listens for Art-Net and sACN
// traffic, advertises itself by mDNS, and stops it all in order.
//
// Made once by New, started once, stopped once. The Control operations may be called from
// any thread (the API's handlers). One lock serialises the discovery switches and every
// change and save of the settings, so concurrent pause, listen and discovery-settings
// requests never leave a torn or lost settings.json; a second lock makes the traffic switch
// one at a time, so two requests cannot both try to take UDP 6454.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"
#include "daemon/loop.hpp"
#include "discovery/discovery.hpp"

namespace corvane::device {
class Registry;
}
namespace corvane::store {
class DB;
}
namespace corvane::api {
class HttpServer;
}
namespace corvane::webui {
class Handler;
}

namespace corvane::daemon {

inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

class Daemon final : public api::Control {
 public:
  // rhythm: the loop's periods, 15 s waves and 5 s presence sweeps unless a test asks.
  [[nodiscard]] static Result<std::unique_ptr<Daemon>> New(std::string dir,
                                                           config::Settings settings, Logger log,
                                                           Rhythm rhythm = {});
  ~Daemon() override;

  // Binds the HTTP port (its failure ends the start), then starts discovery (a taken reply
  // port is kept as DiscoveryError, not fatal), the mDNS advertisement, traffic listening
  // when the settings ask for it (a taken Art-Net port is logged, not fatal) and the loop.
  [[nodiscard]] Result<> Start();
  // Ends the advertisement, the loop, discovery, traffic listening and the device page
  // proxies, gives open HTTP requests up to 5 s, closes the database.
  Result<> Stop();
  // http://localhost:PORT, then http://ADDR:PORT for each interface in use.
  [[nodiscard]] std::vector<std::string> URLs() const;

  // Control.
  [[nodiscard]] api::DiscoveryConfig Discovery() const override;
  [[nodiscard]] std::string DiscoveryError() const override;
  [[nodiscard]] bool ListenWanted() const override;
  [[nodiscard]] bool Listening() const override;
  [[nodiscard]] std::string MDNSName() const override;
  [[nodiscard]] bool Paused() const override;
  [[nodiscard]] uint64_t RepliesDropped() const override;
  [[nodiscard]] Result<> SetDiscovery(const api::DiscoveryConfig& c) override;
  // Starts or stops the Art-Net and sACN listeners (a new listener starts afresh) and saves
  // listen_traffic. On while another program holds UDP 6454 fails with "could not take
  // udp/6454 — …" and leaves the setting as it was.
  [[nodiscard]] Result<> SetListening(bool on) override;
  [[nodiscard]] Result<> SetPaused(bool paused) override;

 private:
  struct Impl;
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Interfaces whose name is not in `disabled`, in order.
[[nodiscard]] std::vector<discovery::Interface> filterInterfaces(
    std::vector<discovery::Interface> all, const std::vector<std::string>& disabled);
// The port the advertisement names: "%q has no port" for an address without a colon; empty
// when the text after the last colon is not a decimal number.
[[nodiscard]] Result<std::optional<int>> listenPort(const std::string& addr);
// The host part of a listen address ("" for ":8420", every address).
[[nodiscard]] std::string listenHost(const std::string& addr);
// ":" and the port when addr splits into host and port, else the whole address.
[[nodiscard]] std::string portSuffix(const std::string& addr);

}  // namespace corvane::daemon
