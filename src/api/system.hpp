// The system and discovery resources: /api/system (and its pause and listen switches),
// /api/discovery/scan and /api/discovery/settings.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/control.hpp"
#include "api/env.hpp"
#include "api/router.hpp"
#include "common/ip.hpp"
#include "discovery/discovery.hpp"

namespace corvane::api {

inline constexpr int kWaveSec = 15;

class SystemAPI {
 public:
  explicit SystemAPI(const Env& env);
  ~SystemAPI();

  void Routes(Router& r);

  void SetControl(Control* c) { ctrl_ = c; }
  void SetProber(std::shared_ptr<discovery::Prober> p);
  // Ends a running scan and waits for it.
  void Stop();

  // What GET /api/system answers; also the "server" part of the stream's "hello".
  [[nodiscard]] nlohmann::ordered_json Info() const;

 private:
  HttpResponse getSystem(const HttpRequest& r, const Params& p);
  HttpResponse setPause(const HttpRequest& r, const Params& p);
  HttpResponse setListening(const HttpRequest& r, const Params& p);
  HttpResponse startScan(const HttpRequest& r, const Params& p);
  HttpResponse getDiscoverySettings(const HttpRequest& r, const Params& p);
  HttpResponse setDiscoverySettings(const HttpRequest& r, const Params& p);

  // Pause and listen: one boolean from the body handed to the daemon.
  HttpResponse setSwitch(const HttpRequest& r, const char* key, int failStatus,
                         Result<> (Control::*set)(bool));
  [[nodiscard]] std::shared_ptr<discovery::Prober> currentProber() const;
  void runScan(std::shared_ptr<discovery::Prober> p, std::vector<IPv4> known,
               std::optional<Prefix> sweep);

  const Env& env_;
  const Time started_;
  Control* ctrl_ = nullptr;

  mutable std::mutex mu_;  // guards prober_ and scanThread_
  std::shared_ptr<discovery::Prober> prober_;
  std::atomic<bool> scanning_{false};  // the one-slot scan token
  std::jthread scanThread_;
};

}  // namespace corvane::api
