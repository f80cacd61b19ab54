/*
 * Answers queries about the past of the fleet from the database. The telemetry handler checks its
 * query, picks a resolution, reads rows, reboots and offline spans, and thins the rows with
 * bucketPoints. The health handler compares recent figures with the thresholds in opts_ and joins
 * them to the registry's devices by MAC. Both event handlers get their filter from filterOf, which
 * wraps eventFilter, and differ in format and default row count. A bad query value ends in a 400
 * and a failed read in a 500, before any of the answer is built.
 */
#include "api/history.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "common/strings.hpp"
#include "common/table.hpp"
#include "common/timefmt.hpp"
#include "device/json.hpp"
#include "device/registry.hpp"

namespace corvane::api {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

namespace {

constexpr int kDefaultPoints = 300;
constexpr int kMostPoints = 2000;
constexpr int kMostEvents = 1000;

std::optional<int64_t> integer(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be a number: an empty string, 12x, a leading plus sign or a value too
  // large for 64 bits gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A figure to one decimal, as the charts show it.
double tenth(double v) {
  // Halves round away from zero: -67.25 becomes -672.5, then -673, then -67.3.
  return std::round(v * 10) / 10;
}

// Averages come from sums over samples, which must not be zero. Temperatures are kept in tenths,
// hence the further division by 10: a tempSum of 1262 over 3 samples gives 42.1.
OJson pointJSON(const store::TelemetryPoint& p) {
  const double n = double(p.samples);
  return OJson{{"ts", formatRFC3339(fromUnix(p.ts))},
               {"temp", tenth(double(p.tempSum) / n / 10)},
               {"temp_min", double(p.tempMin) / 10},
               {"temp_max", double(p.tempMax) / 10},
               {"rssi", tenth(double(p.rssiSum) / n)},
               {"rssi_min", p.rssiMin},
               {"rssi_max", p.rssiMax},
               {"fps", tenth(double(p.fpsSum) / n)},
               {"fps_min", p.fpsMin},
               {"fps_max", p.fpsMax},
               {"samples", p.samples}};
}

// A health entry: the device, then the figure that put it there.
OJson who(const device::Device& d, OJson figure) {
  OJson j{{"mac", d.MAC}, {"name", d.Label()}, {"fixture", d.Fixture}};
  // Adds the figure's members after the device's own; figure must be an object, or update throws.
  j.update(figure);
  return j;
}

}  // namespace

// Points must come in time order, since each is compared with the last bucket only. A stretch
// without points yields no bucket, so gaps stay gaps.
Bucketed bucketPoints(const std::vector<store::TelemetryPoint>& points, store::Resolution res,
                      Time from, Time to, int maxPoints) {
  const int64_t unit = store::resolutionSeconds(res);
  // At least 1, so an empty or reversed range still gives a usable step.
  const int64_t span = std::max<int64_t>(toUnix(to) - toUnix(from), 1);
  const int64_t per = std::max<int64_t>(maxPoints, 1);
  // The fewest whole units per bucket that keep the count within maxPoints.
  const int64_t units = std::max<int64_t>(1, (span + unit * per - 1) / (unit * per));
  // For 24 hours in units of 60 s and at most 300 points, units is (86400 + 17999) / 18000 = 5, so
  // step is 300 s and the day takes 288 buckets.
  Bucketed out{.step = units * unit, .points = {}};
  for (const auto& p : points) {
    // Rounds down to a multiple of step, also before 1970, where % gives a negative remainder.
    // With step 300, a ts of 1000 goes to 900 and one of -10 goes to -300. Edges depend on step
    // alone, not on from.
    int64_t at = p.ts - ((p.ts % out.step) + out.step) % out.step;
    if (out.points.empty() || out.points.back().ts != at) {
      out.points.push_back(store::TelemetryPoint{.ts = at});
    }
    out.points.back().merge(p);
  }
  return out;
}

// Parameters that are absent keep the defaults of EventFilter. An empty before or n counts as
// absent, and an empty level is accepted.
Result<store::EventFilter> eventFilter(const HttpRequest& r) {
  store::EventFilter f;
  if (auto v = r.param("level")) {
    if (!v->empty() && *v != "info" && *v != "warn" && *v != "error")
      return fail("level must be info, warn or error");
    f.level = *v;
  }
  if (auto v = r.param("kind")) f.kind = *v;
  if (auto v = r.param("mac")) f.mac = *v;
  if (auto v = r.param("q")) f.text = *v;
  if (auto v = r.param("before"); v && !v->empty()) {
    auto n = integer(*v);
    if (!n || *n < 1) return fail("before must be an event's sequence number");
    f.before = *n;
  }
  if (auto v = r.param("n"); v && !v->empty()) {
    auto n = integer(*v);
    // The upper bound also makes the narrowing to int below lossless.
    if (!n || *n < 1 || *n > kMostEvents) return fail("n must be 1 to {}", kMostEvents);
    f.n = int(*n);
  }
  return f;
}

void HistoryAPI::Routes(Router& r) {
  r.blocking("GET", "/api/devices/{mac}/telemetry", this, &HistoryAPI::telemetry);
  r.blocking("GET", "/api/health", this, &HistoryAPI::health);
  r.blocking("GET", "/api/events", this, &HistoryAPI::events);
  r.blocking("GET", "/api/events.csv", this, &HistoryAPI::eventsCSV);
}

HttpResponse HistoryAPI::telemetry(const HttpRequest& r, const Params& p) {
  auto d = env_.reg.Get(p.mac);
  if (!d) return errorJSON(404, "no such device");
  const Time now = env_.clock.now();
  // An absent or empty parameter gives the fallback; one that does not parse gives an error naming
  // it.
  auto timeParam = [&](const char* name, Time fallback) -> Result<Time> {
    auto v = r.param(name);
    if (!v || v->empty()) return fallback;
    auto t = parseRFC3339(*v);
    if (!t) return fail("{} is not an RFC 3339 time: {}", name, quoteGo(*v));
    return *t;
  };
  auto to = timeParam("to", now);
  if (!to) return errorJSON(400, to.error().message());
  // The default start hangs on to, not on now, so to is parsed first: asking only for a past to
  // gives the 24 hours before it.
  auto from = timeParam("from", *to - 24h);
  if (!from) return errorJSON(400, from.error().message());
  if (*from >= *to) return errorJSON(400, "from must be before to");
  int points = kDefaultPoints;
  if (auto v = r.param("points"); v && !v->empty()) {
    auto n = integer(*v);
    if (!n || *n < 1 || *n > kMostPoints)
      return errorJSON(400, fmt::format("points must be 1 to {}", kMostPoints));
    points = int(*n);
  }

  // Chosen from where the range starts relative to now, not from its length.
  const auto res = store::resolutionFor(*from, now, opts_.limits);
  auto rows = env_.db.Telemetry(d->MAC, res, *from, *to);
  if (!rows) return errorJSON(500, rows.error().message());
  auto reboots = env_.db.Reboots(d->MAC, *from, *to);
  if (!reboots) return errorJSON(500, reboots.error().message());
  auto offline = env_.db.OfflineSpans(d->MAC, *from, *to);
  if (!offline) return errorJSON(500, offline.error().message());

  const Bucketed b = bucketPoints(*rows, res, *from, *to, points);
  // Made as an array from the start: a default JSON value is null, and would stay null with no
  // points.
  OJson pts = OJson::array();
  for (const auto& pt : b.points) pts.push_back(pointJSON(pt));
  OJson boots = OJson::array();
  for (Time t : *reboots) boots.push_back(formatRFC3339(t));
  OJson spans = OJson::array();
  for (const auto& s : *offline) {
    // A span still open ends now (or at the range's end, whichever is earlier).
    Time end = isZero(s.to) ? std::min(now, *to) : s.to;
    spans.push_back(OJson{{"from", formatRFC3339(s.from)}, {"to", formatRFC3339(end)}});
  }
  return writeJSON(200, OJson{{"mac", d->MAC},
                              {"from", formatRFC3339(*from)},
                              {"to", formatRFC3339(*to)},
                              {"step", b.step},
                              {"resolution", std::string(store::resolutionName(res))},
                              {"points", std::move(pts)},
                              {"reboots", std::move(boots)},
                              {"offline", std::move(spans)}});
}

// A device can appear in several lists at once. Both time windows count back from the same now.
HttpResponse HistoryAPI::health(const HttpRequest&, const Params&) {
  const Time now = env_.clock.now();
  auto recent = env_.db.RecentTelemetryAll(now - 1h);
  if (!recent) return errorJSON(500, recent.error().message());
  auto reboots = env_.db.RebootCounts(now - 24h);
  if (!reboots) return errorJSON(500, reboots.error().message());

  std::unordered_map<std::string, device::Device> fleet;
  OJson offline = OJson::array();
  for (auto& d : env_.reg.List()) {
    // The entry is built before d is moved into the map below, as who still reads its fields.
    if (d.State == device::State::Offline)
      offline.push_back(who(d, {{"since", formatRFC3339(d.LastSeen)}}));
    fleet.emplace(d.MAC, std::move(d));
  }
  OJson hot = OJson::array(), weak = OJson::array(), rebooting = OJson::array();
  for (const auto& t : *recent) {
    auto it = fleet.find(t.mac);
    if (it == fleet.end()) continue;  // forgotten since
    if (t.maxTemp >= opts_.healthTempC)
      hot.push_back(who(it->second, {{"temp", t.maxTemp}, {"at", formatRFC3339(t.maxTempAt)}}));
    // A device without an average is passed over. The comparison uses the unrounded figure: with a
    // limit of -80, an average of -79.96 is not listed though it would show as -80.
    if (t.avgRSSI && *t.avgRSSI <= opts_.healthRSSIdBm)
      weak.push_back(who(it->second, {{"rssi", tenth(*t.avgRSSI)}}));
  }
  for (const auto& [mac, n] : *reboots) {
    auto it = fleet.find(mac);
    // The limit itself is still fine: with 3 allowed, 3 reboots are skipped and 4 are listed.
    if (it == fleet.end() || n <= opts_.healthRebootsPerDay) continue;
    rebooting.push_back(who(it->second, {{"reboots", n}}));
  }
  return writeJSON(200, OJson{{"at", formatRFC3339(now)},
                              {"hot", std::move(hot)},
                              {"weak_signal", std::move(weak)},
                              {"rebooting", std::move(rebooting)},
                              {"offline", std::move(offline)},
                              {"thresholds",
                               {{"temp_c", opts_.healthTempC},
                                {"rssi_dbm", opts_.healthRSSIdBm},
                                {"reboots_per_day", opts_.healthRebootsPerDay}}}});
}

// Writes to err only when it returns nullopt, so callers return err in that case alone.
std::optional<store::EventFilter> HistoryAPI::filterOf(const HttpRequest& r,
                                                       HttpResponse* err) const {
  auto f = eventFilter(r);
  if (!f) {
    *err = errorJSON(400, f.error().message());
    return std::nullopt;
  }
  // The device as the registry spells it; a forgotten device's events keep the MAC given.
  if (!f->mac.empty())
    if (auto d = env_.reg.Get(f->mac)) f->mac = d->MAC;
  return *f;
}

HttpResponse HistoryAPI::events(const HttpRequest& r, const Params&) {
  HttpResponse err;
  auto f = filterOf(r, &err);
  if (!f) return err;
  auto events = env_.db.FindEvents(*f);
  if (!events) return errorJSON(500, events.error().message());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : *events) out.push_back(e);
  return writeJSON(200, out);
}

HttpResponse HistoryAPI::eventsCSV(const HttpRequest& r, const Params&) {
  HttpResponse err;
  // The limit of 1000 binds only an n given in the query; the larger default below is set after
  // that check.
  auto f = filterOf(r, &err);
  if (!f) return err;
  // A download may reach further back than a page: up to 100,000 rows when n is not given.
  if (!r.param("n")) f->n = 100'000;
  auto events = env_.db.FindEvents(*f);
  if (!events) return errorJSON(500, events.error().message());
  // The whole file is built in the body before it is sent, so the row limit also bounds the memory
  // it takes.
  HttpResponse res;
  res.status = 200;
  res.set("Content-Type", "text/csv; charset=utf-8");
  res.set("Content-Disposition", "attachment; filename=\"corvane-events.csv\"");
  res.set("Access-Control-Allow-Origin", "*");
  // The column names must stay in the same order as the values in the rows below.
  csvRow(res.body, {"seq", "ts", "level", "mac", "kind", "msg", "actor"});
  for (const auto& e : *events)
    csvRow(res.body,
           {std::to_string(e.Seq), formatRFC3339(e.TS), e.Level, e.MAC, e.Kind, e.Msg, e.Actor});
  return res;
}

}  // namespace corvane::api
