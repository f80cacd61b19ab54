// The JSON documents an emulated device answers with: its discovery reply, the documents of
// its HTTP API and its stored configuration.
//
// Functions that read fw, booted or cfg of a Fake expect the caller to hold its mu.
#pragma once

#include <string>

#include "common/json.hpp"
#include "model.hpp"

namespace corvane::lumisim {

// The configuration a device starts with. Numbers are written as integers, which is how a
// double with an integral value travels in JSON anyway.
[[nodiscard]] Json defaultConfig(const Fake& dev);

[[nodiscard]] Json discoveryReply(const Fake& dev, TimePoint now);
[[nodiscard]] Json statusDoc(const Fake& dev, TimePoint now);
[[nodiscard]] Json featuresDoc(const Model& model);
[[nodiscard]] Json personalitiesDoc(const Model& model);

// Stores the sections network, dmx and fixture that the body carries, each replacing the
// stored section whole, and a non-empty "ID_fixture"; every other key of the body is
// ignored. Answers the SaveResult: a changed network section or identity needs a restart
// (both take effect at the next boot, see reboot in handler.hpp).
[[nodiscard]] Json applyConfig(Json& cfg, const Json& body);

// The DMX spans the configuration makes the device listen to: {"map": {"<universe>":
// [[first, last], ...]}}. Missing or non-numeric values count as 0.
[[nodiscard]] Json dmxMap(const Model& model, const Json& cfg);

// The compact JSON of an answer, ending with a line feed.
[[nodiscard]] std::string jsonBody(const Json& j);

}  // namespace corvane::lumisim
