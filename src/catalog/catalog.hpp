// Device profiles: what a fixture model looks like before one is on the network — its
// fixture type, a configuration document to plan against and its personalities. Four are
// built into the program (profiles/ beside this file); JSON files lying directly in the data
// directory's "profiles" folder add to them and replace a built-in profile of the same id.
// The maker's profile list is written there by WriteProfiles, so a downloaded profile is a
// local one from then on.
//
// The catalogue is read from disk on every use and has no cache. Profile files are written
// under a temporary name and renamed, so a listing never reads a half-written file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "devclient/personalities.hpp"

namespace corvane::catalog {

// Where a profile came from: "from" (hardware, firmware source, …), the firmware version,
// the date and a note; JSON leaves out empty texts but "from".
struct Capture {
  std::string From;
  std::string FW;
  std::string At;
  std::string Note;
};

// One profile file.
//
// JSON: "id", "name", "fixture", "config" always; "board", "fw_base", "personalities" and
// "source" only when not empty; "captured" as above.
struct Profile {
  std::string ID;
  std::string Name;
  std::string Fixture;
  std::string Board;
  std::string FWBase;
  Capture Captured;
  nlohmann::json Config = nlohmann::json::object();        // the document to plan against
  nlohmann::json Personalities = nlohmann::json::array();  // raw entries, as in the file
  std::string Source;                                      // "built-in" or "local", set when loaded
};

void to_json(nlohmann::json& j, const Profile& p);

// Decodes one profile file and sets its source. "a profile needs an id and a fixture";
// "<id> has no config to plan against" when config is not an object with keys.
[[nodiscard]] Result<Profile> parse(std::string_view bytes, std::string_view source);

// The built-in profiles, replaced by id by the valid local ones in <dataDir>/profiles,
// sorted by fixture type and then name (byte order). A built-in profile that does not
// parse fails the whole load ("profiles/<file>: ..."); unreadable or invalid local files
// are skipped. An empty dataDir reads the built-in ones only.
[[nodiscard]] Result<std::vector<Profile>> Load(const std::string& dataDir);
// Load with the built-in files given (tests).
[[nodiscard]] Result<std::vector<Profile>> LoadWith(
    const std::vector<std::pair<std::string, std::string>>& builtIn, const std::string& dataDir);

// The raw entries that read as personalities with an index above 0.
[[nodiscard]] std::vector<devclient::Personality> decodeModes(const nlohmann::json& list);

// The file name a profile id is written to: the last element of "/" + id + ".json" once
// the path is cleaned, so no id reaches outside the folder ("../x" gives "x.json").
[[nodiscard]] std::string fileNameFor(std::string_view id);

// What WriteProfiles did.
struct Written {
  int updated = 0;                   // files written
  int skipped = 0;                   // entries not written
  std::vector<std::string> reasons;  // one line per skipped entry
};

// Writes each entry of list that is a valid profile (an id, a fixture and a config with
// keys) as indented JSON to <dataDir>/profiles/<fileNameFor(id)> (0644), creating the
// folder (0755) when needed: an error only when the folder cannot be made. An entry that
// lands on a file an earlier entry of the same list wrote is skipped, not written over.
[[nodiscard]] Result<Written> WriteProfiles(const std::string& dataDir, const nlohmann::json& list);

}  // namespace corvane::catalog
