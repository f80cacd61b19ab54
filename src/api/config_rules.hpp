// The plain rules behind the device configuration routes: masking secrets, checking
// network settings, turning a settings change into a configuration patch, holding settings
// for a device that cannot be written, and naming backup files. No I/O; tested directly.
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "fixtures/fixtures.hpp"

namespace corvane::api {

// Every value whose key path (as differences spell it: "network.password",
// "wifi[0].pwd"), lower-cased, ends in "password" or "pwd" replaced by "••••", at any depth.
[[nodiscard]] nlohmann::json maskSecrets(nlohmann::json doc);

// Network settings in a document's "network" section that would cut the device off:
// "ip" and "gateway" must be IPv4 addresses, "subnet" a contiguous mask. Absent or empty
// values pass (DHCP devices carry none).
[[nodiscard]] Result<> checkNetwork(const nlohmann::json& doc);

// An optional 32-bit integer member of a request body; the decoder's message when it is
// of the wrong kind or out of range.
[[nodiscard]] Result<std::optional<int64_t>> optionalInt(const nlohmann::json& body,
                                                         const char* key);
// A list of block edits ({"key", "universe", "channel"}); null reads as none. key names the
// list in the message.
[[nodiscard]] Result<std::vector<fixtures::Edit>> decodeEdits(const nlohmann::json& list,
                                                              const char* key);

// The body of POST …/patch and of group writes.
struct SettingsChange {
  std::vector<fixtures::Edit> edits;
  std::optional<int64_t> universe;
  std::optional<int64_t> personality;
  nlohmann::json network;  // an object, or null
  std::optional<int64_t> input;
};
[[nodiscard]] Result<SettingsChange> decodeSettingsChange(const nlohmann::json& body);

// The configuration patch for a change against the device's current document: the
// fixture model's sections, dmx.input, the network section. Empty when nothing changes.
// personalities size a Kardel's blocks for the end-of-universe check (may be empty).
[[nodiscard]] Result<nlohmann::json> settingsPatch(
    const SettingsChange& c, const std::string& fixture, const nlohmann::json& current,
    const std::vector<fixtures::Personality>& personalities = {});

// The held document: the change applied to base by the document merge (so a held edit of
// one output keeps every other output and key). For a placeholder, "_planned_net" and
// "_planned_gateway" follow from static network settings.
[[nodiscard]] Result<nlohmann::json> holdDocument(
    const SettingsChange& c, const std::string& fixture, nlohmann::json base, bool placeholder,
    const std::vector<fixtures::Personality>& personalities = {});

// The personality list in a personalities document (the device's answer or the stored
// copy) or a plain list of personalities (a placeholder's); empty when it does not read.
[[nodiscard]] std::vector<fixtures::Personality> personalityList(const nlohmann::json& doc);

// The meta key marking settings held for a real device and not yet delivered.
[[nodiscard]] std::string heldKey(const std::string& mac);

// "<fixture>-<label>-<YYYYMMDD-HHMM>.json" in local time, with every character but
// letters, digits, '.', '_' and '-' written as '_', so no name can break the header.
[[nodiscard]] std::string backupFileName(const std::string& fixture, const std::string& label,
                                         std::time_t at);

// The model a backup names ("fixture_type", "fixture_name", "project", the first that is
// a non-empty text) when it is not the device's own, compared without letter case.
[[nodiscard]] std::optional<std::string> modelMismatch(const nlohmann::json& config,
                                                       const std::string& fixture);

}  // namespace corvane::api
