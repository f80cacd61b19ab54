// The DMX map: which channel spans of which universes a device listens to, worked out
// from its configuration the way the firmware lays out its fixture.
#include <algorithm>
#include <cmath>
#include <string>

#include "documents.hpp"

namespace corvane::lumisim {
namespace {

constexpr int64_t kChannels = 512;
// Universes are numbered 0 to 32767; a span running past the last one is cut there, so a
// huge count cannot grow the map without end.
constexpr int64_t kLastUniverse = 32767;

// Configuration numbers are doubles; a fraction is dropped, anything else counts as 0.
int64_t num(const Json& parent, const char* key) {
  if (!parent.is_object()) return 0;
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -1e15, 1e15));
}

class SpanMap {
 public:
  // Appends [start, start + n - 1] to the universe and carries the rest of count on into
  // the next universe from channel 1.
  void add(int64_t universe, int64_t start, int64_t count) {
    while (count > 0 && universe <= kLastUniverse) {
      int64_t n = std::min(kChannels + 1 - start, count);
      // A start beyond the last channel has no room here: the whole count moves on.
      if (n > 0) {
        map_[std::to_string(universe)].push_back({start, start + n - 1});
        count -= n;
      }
      ++universe;
      start = 1;
    }
  }

  [[nodiscard]] Json doc() && { return {{"map", std::move(map_)}}; }

 private:
  Json map_ = Json::object();
};

void addOutputs(SpanMap& spans, const Json& fixture) {
  const Json* outputs = nullptr;
  if (fixture.is_object()) {
    if (auto it = fixture.find("outputs"); it != fixture.end())
      outputs = &*it;
    else if (auto led = fixture.find("ledOutputs"); led != fixture.end())
      outputs = &*led;
  }
  if (outputs == nullptr || !outputs->is_array()) return;
  for (const auto& out : *outputs) {
    int64_t count = num(out, "count");
    if (count == 0) continue;
    int64_t group = std::max<int64_t>(1, num(out, "group"));
    int64_t pixels = count / group + (count % group > 0 ? 1 : 0);
    auto order = out.is_object() ? out.find("order") : out.end();
    bool fourColours = out.is_object() && order != out.end() && order->is_string() &&
                       order->get_ref<const std::string&>().size() == 4;
    spans.add(num(out, "univ"), num(out, "ch"), pixels * (fourColours ? 4 : 3));
  }
}

}  // namespace

Json dmxMap(const Model& model, const Json& cfg) {
  static const Json kNone;
  const Json& dmx = cfg.is_object() && cfg.contains("dmx") ? cfg["dmx"] : kNone;
  const Json& fixture = cfg.is_object() && cfg.contains("fixture") ? cfg["fixture"] : kNone;
  int64_t base = num(dmx, "universe");
  SpanMap spans;
  switch (model.kind) {
    case Kind::Kardel:
      // The firmware keeps all three blocks patched whatever the personality.
      spans.add(base, num(fixture, "rgbw"), 120);
      spans.add(base, num(fixture, "white"), 6);
      spans.add(base, num(fixture, "function"), 7);
      break;
    case Kind::Hovane:
      spans.add(base, num(fixture, "positionStart"), 2);
      spans.add(base, num(fixture, "controlStart"), 4);
      addOutputs(spans, fixture);
      break;
    case Kind::Brisel:
      addOutputs(spans, fixture);
      break;
  }
  return std::move(spans).doc();
}

}  // namespace corvane::lumisim
