#include "config/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::config {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

Result<> makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail("mkdir {}: {}", p.string(), ec.message());
  return {};
}

// Reads one field over its default: absent or null keeps it, a value of another type fails.
template <typename T>
Result<> field(const OJson& doc, std::string_view key, T& out) {
  for (const auto& [k, v] : doc.items()) {
    if (!equalFold(k, key) || v.is_null()) continue;
    try {
      out = v.template get<T>();
    } catch (const nlohmann::json::exception&) {
      return fail("json: cannot unmarshal {} into field {}", v.type_name(), key);
    }
  }
  return {};
}

}  // namespace

Result<std::string> DataDir(const std::string& chosen) {
  if (!chosen.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(chosen, ec);
    if (ec) return fail("{}: {}", chosen, ec.message());
    if (auto r = makeDirs(abs); !r) return fail(r.error());
    return abs.lexically_normal().string();
  }
  const char* pd = std::getenv("ProgramData");
  fs::path base = (pd != nullptr && *pd != '\0') ? fs::path(pd) : fs::path("/var/lib");
  fs::path dir = base / "Solvanta" / "Corvane";
  if (auto r = makeDirs(dir); !r) return fail(wrap(r.error(), "create data dir {}", dir.string()));
  return dir.string();
}

std::string DBPath(const std::string& dir) {
  return (fs::path(dir) / "corvane.db").string();
}

Result<> Settings::Save() const {
  if (path.empty()) return fail("settings have no path");
  OJson j;
  j["addr"] = Addr;
  j["enabled"] = Enabled;
  j["log_level"] = LogLevel;
  if (!DisabledInterfaces.empty()) j["disabled_interfaces"] = DisabledInterfaces;
  if (!ExtraCIDRs.empty()) j["extra_cidrs"] = ExtraCIDRs;
  j["listen_traffic"] = ListenTraffic;
  if (IncludeLoopback) j["include_loopback"] = true;
  std::string text = j.dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";

  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("open {}: {}", tmp, std::strerror(errno));
    out << text;
    out.flush();
    if (!out) return fail("write {}: {}", tmp, std::strerror(errno));
  }
  fs::permissions(tmp, fs::perms(0644), fs::perm_options::replace);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail("rename {} {}: {}", tmp, path, ec.message());
  return {};
}

Result<Settings> Load(const std::string& dir) {
  Settings s;
  s.path = (fs::path(dir) / "settings.json").string();
  std::ifstream in(s.path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(s.path)) {
      if (auto r = s.Save(); !r) return fail(r.error());
      return s;
    }
    return fail("open {}: {}", s.path, std::strerror(errno));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  auto decoded = decodeOrderedJSON(text);
  if (!decoded) return fail("{}: {}", s.path, decoded.error().message());
  const OJson& doc = *decoded;
  if (!doc.is_object()) return fail("{}: settings must be a JSON object", s.path);
  Result<> r;
  if (r = field(doc, "addr", s.Addr); r) r = field(doc, "enabled", s.Enabled);
  if (r) r = field(doc, "log_level", s.LogLevel);
  if (r) r = field(doc, "disabled_interfaces", s.DisabledInterfaces);
  if (r) r = field(doc, "extra_cidrs", s.ExtraCIDRs);
  if (r) r = field(doc, "listen_traffic", s.ListenTraffic);
  if (r) r = field(doc, "include_loopback", s.IncludeLoopback);
  if (!r) return fail(wrap(r.error(), "{}", s.path));
  if (s.Addr.empty()) s.Addr = kDefaultAddr;
  return s;
}

}  // namespace corvane::config

namespace corvane::config {

Result<FileLock> LockDataDir(const std::string& dir) {
  auto lock = FileLock::Take((std::filesystem::path(dir) / "corvane.lock").string());
  if (!lock && is(lock.error(), ErrLockHeld))
    return fail("another Corvane is already using the data folder {}", dir);
  return lock;
}

}  // namespace corvane::config
