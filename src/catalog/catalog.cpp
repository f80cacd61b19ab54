/*
 * Builds the list of device profiles from the built-in files and the data directory, and stores
 * downloaded ones there. Load hands the embedded files to LoadWith, which parses them into a map
 * by id, lets local files replace entries and returns the values sorted. WriteProfiles goes the
 * other way: it checks raw JSON entries, derives a file name from each id and renames finished
 * files into place, where the next Load finds them as local ones. The profiles folder is the only
 * state the two sides share.
 */
#include "catalog/catalog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "catalog/embedded.hpp"
#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::catalog {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A missing key and a value that isn't a string both read as empty, so callers need only test for
// empty text.
std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Writes data to path through a temporary file in the same folder, renamed into place once
// complete and on disk.
Result<> writeWhole(const fs::path& path, const std::string& data) {
  // The temporary file sits beside its target because a rename can't cross file systems. Its name
  // doesn't end in .json, so LoadWith passes over one left behind.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("create {}: {}", path.string(), std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink can change errno, so it is saved for the message.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("write {}: {}", path.string(), std::strerror(err));
    }
    done += size_t(n);
  }
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path.string(), std::strerror(err));
  }
  // Replaces an existing profile in one step: a reader opens either the old file or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail("write {}: {}", path.string(), std::strerror(err));
  }
  return {};
}

// Asks for what parse asks for, so that a written file loads again. A zero byte in the id is
// refused too: paths go to the system as C strings, which would end there.
bool validEntry(const json& p) {
  if (!p.is_object()) return false;
  const std::string id = textOf(p, "id");
  if (id.empty() || id.find('\0') != std::string::npos || textOf(p, "fixture").empty())
    return false;
  auto cfg = p.find("config");
  return cfg != p.end() && cfg->is_object() && !cfg->empty();
}

}  // namespace

void to_json(json& j, const Profile& p) {
  j = json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["fixture"] = p.Fixture;
  if (!p.Board.empty()) j["board"] = p.Board;
  if (!p.FWBase.empty()) j["fw_base"] = p.FWBase;
  json c = {{"from", p.Captured.From}};
  if (!p.Captured.FW.empty()) c["fw"] = p.Captured.FW;
  if (!p.Captured.At.empty()) c["at"] = p.Captured.At;
  if (!p.Captured.Note.empty()) c["note"] = p.Captured.Note;
  j["captured"] = std::move(c);
  j["config"] = p.Config;
  if (p.Personalities.is_array() && !p.Personalities.empty()) j["personalities"] = p.Personalities;
  if (!p.Source.empty()) j["source"] = p.Source;
}

// Beyond well-formed JSON, only id, fixture and config are required; other fields of the wrong
// type stay empty. A "source" key in the file is ignored, since the caller says where the bytes
// came from.
Result<Profile> parse(std::string_view bytes, std::string_view source) {
  auto doc = decodeJSON(bytes);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("a profile is a JSON object");
  Profile p;
  p.ID = textOf(*doc, "id");
  p.Name = textOf(*doc, "name");
  p.Fixture = textOf(*doc, "fixture");
  p.Board = textOf(*doc, "board");
  p.FWBase = textOf(*doc, "fw_base");
  if (auto c = doc->find("captured"); c != doc->end() && c->is_object()) {
    p.Captured = {textOf(*c, "from"), textOf(*c, "fw"), textOf(*c, "at"), textOf(*c, "note")};
  }
  if (p.ID.empty() || p.Fixture.empty()) return fail("a profile needs an id and a fixture");
  auto cfg = doc->find("config");
  if (cfg == doc->end() || !cfg->is_object() || cfg->empty())
    return fail("{} has no config to plan against", p.ID);
  p.Config = *cfg;
  if (auto l = doc->find("personalities"); l != doc->end() && l->is_array()) p.Personalities = *l;
  p.Source = std::string(source);
  return p;
}

Result<std::vector<Profile>> LoadWith(
    const std::vector<std::pair<std::string, std::string>>& builtIn, const std::string& dataDir) {
  std::map<std::string, Profile> byID;
  for (const auto& [name, bytes] : builtIn) {
    auto p = parse(bytes, "built-in");
    if (!p) return fail("profiles/{}: {}", name, p.error().message());
    byID[p->ID] = std::move(*p);
  }
  if (!dataDir.empty()) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A missing folder sets ec, so the loop body never runs and the built-in profiles stand alone.
    for (fs::directory_iterator it(fs::path(dataDir) / "profiles", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_directory(ec)) continue;
      if (!endsWith(it->path().filename().string(), ".json")) continue;
      files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());  // the same winner every time two share an id
    for (const auto& f : files) {
      auto bytes = readFile(f);
      if (!bytes) continue;
      auto p = parse(*bytes, "local");
      if (!p) continue;
      // Replaces a built-in profile or an earlier local one: if a.json and b.json both hold the id
      // "x", b.json wins.
      byID[p->ID] = std::move(*p);
    }
  }
  std::vector<Profile> out;
  out.reserve(byID.size());
  for (auto& [id, p] : byID) out.push_back(std::move(p));
  // The map yields profiles in id order and the sort is stable, so those with equal fixture and
  // name stay ordered by id.
  std::stable_sort(out.begin(), out.end(), [](const Profile& a, const Profile& b) {
    return std::tie(a.Fixture, a.Name) < std::tie(b.Fixture, b.Name);
  });
  return out;
}

Result<std::vector<Profile>> Load(const std::string& dataDir) {
  std::vector<std::pair<std::string, std::string>> builtIn;
  for (const auto& f : embeddedFiles())
    builtIn.emplace_back(std::string(f.path.substr(1)), std::string(f.data));
  return LoadWith(builtIn, dataDir);
}

std::vector<devclient::Personality> decodeModes(const json& list) {
  std::vector<devclient::Personality> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    try {
      // get throws on an entry of the wrong shape; the catch drops that entry alone and the loop
      // goes on.
      auto p = e.get<devclient::Personality>();
      if (p.Index > 0) out.push_back(std::move(p));
    } catch (const json::exception&) {
    }
  }
  return out;
}

std::string fileNameFor(std::string_view id) {
  // Cleaning "/" + id + ".json" changes only the elements before the last, which always
  // ends in ".json" and so is never "." or "..": the base name is what follows the last "/".
  std::string whole = "/" + std::string(id) + ".json";
  return whole.substr(whole.rfind('/') + 1);
}

Result<Written> WriteProfiles(const std::string& dataDir, const json& list) {
  const fs::path dir = fs::path(dataDir) / "profiles";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return fail("mkdir {}: {}", dir.string(), std::strerror(errno));
  std::error_code ec;
  // mkdir also reports EEXIST when a plain file has that name, hence this second check.
  if (!fs::is_directory(dir, ec)) return fail("{} is not a folder", dir.string());

  Written w;
  std::map<std::string, std::string> written;  // file name → the id written there
  for (const auto& entry : list) {
    if (!validEntry(entry)) {
      ++w.skipped;
      const std::string id = entry.is_object() ? textOf(entry, "id") : std::string();
      w.reasons.push_back(id.empty() ? "an entry without an id, a fixture or a config"
                                     : fmt::format("{}: no fixture or config", quoteGo(id)));
      continue;
    }
    const std::string id = textOf(entry, "id");
    const std::string name = fileNameFor(id);
    // Different ids can share a file: "a/x" and "b/x" both give x.json, so the second is skipped
    // and the reason names the first.
    if (auto it = written.find(name); it != written.end()) {
      ++w.skipped;
      w.reasons.push_back(fmt::format("{} would overwrite {}, written for {}", quoteGo(id), name,
                                      quoteGo(it->second)));
      continue;
    }
    // The raw entry is written, not a Profile, so keys that parse doesn't know survive.
    if (auto r = writeWhole(dir / name, entry.dump(2) + "\n"); !r) {
      ++w.skipped;
      w.reasons.push_back(fmt::format("{}: {}", quoteGo(id), r.error().message()));
      continue;
    }
    // Recorded only after a successful write, so a failed one leaves the name free for a later
    // entry.
    written[name] = id;
    ++w.updated;
  }
  return w;
}

}  // namespace corvane::catalog
