// The fleet's history: one device's telemetry over time (/api/devices/{mac}/telemetry), the
// fleet's health now (/api/health) and the event log, searched (/api/events, and the same
// rows as CSV at /api/events.csv).
//
// Each handler reads the database on the blocking pool; the plain functions below carry
// the logic and are tested without a server.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/env.hpp"
#include "api/router.hpp"
#include "store/db.hpp"

namespace corvane::api {

// What the history routes are told by the settings.
struct HistoryOptions {
  store::HistoryLimits limits;
  double healthTempC = 70;      // hot: a reading at or over this in the last hour
  int healthRSSIdBm = -80;      // weak: an average signal at or under this in the last hour
  int healthRebootsPerDay = 3;  // rebooting: more reboots than this in 24 hours
};

// Telemetry points merged into buckets of step seconds (a multiple of the resolution's
// length, so that at most maxPoints cover [from, to)), aligned to multiples of step.
struct Bucketed {
  int64_t step = 0;
  std::vector<store::TelemetryPoint> points;
};
[[nodiscard]] Bucketed bucketPoints(const std::vector<store::TelemetryPoint>& points,
                                    store::Resolution res, Time from, Time to, int maxPoints);

// The filters of /api/events and /api/events.csv from the query: level, kind, mac, q,
// before, n (1 to 1000, default 100). A value that does not parse is an error naming it.
[[nodiscard]] Result<store::EventFilter> eventFilter(const HttpRequest& r);

class HistoryAPI {
 public:
  explicit HistoryAPI(const Env& env) : env_(env) {}
  void Routes(Router& r);
  // Before serving.
  void Configure(HistoryOptions o) { opts_ = std::move(o); }

 private:
  HttpResponse telemetry(const HttpRequest& r, const Params& p);
  HttpResponse health(const HttpRequest& r, const Params& p);
  HttpResponse events(const HttpRequest& r, const Params& p);
  HttpResponse eventsCSV(const HttpRequest& r, const Params& p);
  // The filter with the device's MAC in its stored form; nullopt with *err set when the
  // query is bad.
  std::optional<store::EventFilter> filterOf(const HttpRequest& r, HttpResponse* err) const;

  const Env& env_;
  HistoryOptions opts_;
};

}  // namespace corvane::api
