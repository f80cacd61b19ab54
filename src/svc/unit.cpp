// The unit file: its text, and reading the data folder back out of it.
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "svc/svc.hpp"

namespace corvane::svc {

namespace fs = std::filesystem;

namespace {

// Characters that may stand in the unit file without quotes. Space, quotes, backslash, % and $ are
// absent because quoteWord has to wrap or escape them; a byte outside ASCII also gets its word
// quoted, but stays unchanged.
bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._+-:@,=").find(c) != std::string_view::npos;
}

// dollars: the setting expands $VARIABLES (command lines do, path lists do not).
std::string quoteWord(const std::string& word, bool dollars) {
  // An empty word is written as "" so that it still counts as a word. Otherwise one character is
  // enough to quote the whole word: /srv/rig stays as it is, /srv/50% becomes "/srv/50%%".
  bool plain = !word.empty();
  for (char c : word) plain = plain && plainChar(c);
  if (plain) return word;
  std::string q = "\"";
  for (char c : word) {
    switch (c) {
      case '\\':
        q += "\\\\";
        break;
      case '"':
        q += "\\\"";
        break;
      case '%':
        q += "%%";
        break;
      case '$':
        // A setting that expands variables turns $$ back into one $; a path list would keep both
        // and name another folder.
        q += dollars ? "$$" : "$";
        break;
      default:
        q += c;
    }
  }
  return q + "\"";
}

// Compares text only: . and .. are resolved without looking at the disk, and links are not
// followed. The slash added to base keeps /homework from counting as under /home, so base has to
// come without a trailing slash.
bool under(const std::string& dir, const std::string& base) {
  std::string d = fs::path(dir).lexically_normal().string();
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d == base || d.starts_with(base + "/");
}

}  // namespace

std::string quoteExecWord(const std::string& word) {
  return quoteWord(word, true);
}

// Belongs before UnitFile, which writes the folder as it is given: quoteWord has no escape for a
// newline, so one in the name would end the setting's line.
Result<> checkDataDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/')
    return fail("the service's data folder must be absolute: {}", dir);
  // Unsigned, because with a signed char the bytes of a UTF-8 name would be negative, hence below
  // 0x20, and be refused as control characters.
  for (unsigned char c : dir)
    if (c < 0x20 || c == 0x7f)
      return fail("the service cannot use a data folder whose name holds control characters");
  return {};
}

// The data folder goes into up to three settings: the -data argument, ReadWritePaths and the
// choice of ProtectHome. unitDataDir finds it again by the -data flag, so the two must agree on
// that name.
std::string UnitFile(const std::string& exe, const std::string& dataDir) {
  // The executable is not subject to $ expansion, its arguments are.
  std::string exec = quoteWord(exe, false) + " run-service -data " + quoteExecWord(dataDir);
  std::string paths;
  if (!under(dataDir, kDefaultDataDir)) {
    // Everything but the state directory is read-only to the service: its own folder is
    // named writable.
    paths = "ReadWritePaths=" + quoteWord(dataDir, false) + "\n";
  }
  // Home folders are hidden from the service, unless its folder or the program lies in one.
  std::string home = "yes";
  for (const char* h : {"/home", "/root", "/run/user"})
    if (under(dataDir, h) || under(exe, h)) home = "read-only";
  // A literal brace added to this text has to be doubled, while braces inside a path are not
  // parsed again.
  return fmt::format(
      "[Unit]\n"
      "Description={desc}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "# Restarted after every failure, however often, but for the one that says a start\n"
      "# cannot help (RestartPreventExitStatus below).\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={exec}\n"
      "User={account}\n"
      "Group={account}\n"
      "StateDirectory=corvane\n"
      "StateDirectoryMode=0750\n"
      "UMask=0027\n"
      "Restart=on-failure\n"
      "RestartSec=1\n"
      "# A database written by a newer Corvane: no start of this one can open it.\n"
      "RestartPreventExitStatus=78\n"
      "# Every port it uses is above 1024: it needs no capability.\n"
      "CapabilityBoundingSet=\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome={home}\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "PrivateMounts=yes\n"
      "PrivateUsers=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectProc=invisible\n"
      "ProcSubset=pid\n"
      "# IPv4 for discovery, Art-Net, sACN, the page and the devices, IPv6 for the feeds, Unix\n"
      "# for the system bus (mDNS through avahi-daemon), netlink for the interface list.\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "RemoveIPC=yes\n"
      "SystemCallArchitectures=native\n"
      "# setrlimit (@resources) stays allowed: the program raises its descriptor limit.\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallFilter=~@privileged\n"
      "SystemCallErrorNumber=EPERM\n"
      "{paths}"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("desc", kDescription), fmt::arg("exec", exec), fmt::arg("account", kAccount),
      fmt::arg("home", home), fmt::arg("paths", paths));
}

// Undoes quoteWord: a word is unquoted and unescaped first, then its doubled % and $ are halved.
// Quotes count only at the start of a word, so a"b keeps its quote.
Result<std::vector<std::string>> splitExecLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    if (i >= line.size()) break;
    std::string w;
    char quote = 0;
    if (line[i] == '"' || line[i] == '\'') quote = line[i++];
    for (; i < line.size(); ++i) {
      char c = line[i];
      // Only an unescaped quote gets here, as the backslash branch consumes the character after
      // it. "a" b gives two words, "a"b is an error.
      if (quote != 0 && c == quote) {
        ++i;
        if (i < line.size() && !space(line[i])) return fail("text after a closing quote");
        quote = 0;
        break;
      }
      if (quote == 0 && space(c)) break;
      if (c == '\\') {
        if (++i >= line.size()) return fail("a line ending in a backslash");
        switch (line[i]) {
          case 'n':
            w += '\n';
            break;
          case 't':
            w += '\t';
            break;
          case 's':
            w += ' ';
            break;
          default:
            w += line[i];
        }
        continue;
      }
      w += c;
    }
    if (quote != 0) return fail("an unclosed quote");
    // Specifiers, then variables: %% and $$ stand for themselves.
    std::string out;
    // Equal signs are taken in pairs from the left: %% gives %, %%% gives %%, and a single %
    // stays.
    for (size_t k = 0; k < w.size(); ++k) {
      out += w[k];
      if ((w[k] == '%' || w[k] == '$') && k + 1 < w.size() && w[k + 1] == w[k]) ++k;
    }
    words.push_back(std::move(out));
  }
  return words;
}

// An empty result stands for no ExecStart=, a command that cannot be split, or no -data with a
// value; the caller cannot tell these apart.
std::string unitDataDir(const std::string& text) {
  std::string exec;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("ExecStart=")) continue;
    // The last ExecStart= counts; an empty one clears those before it.
    exec = std::string(line.substr(10));
  }
  // Prefixes that change how systemd runs the command, not the command.
  while (!exec.empty() && std::string_view("-@:+!").find(exec.front()) != std::string_view::npos)
    exec.erase(0, 1);
  auto words = splitExecLine(exec);
  if (!words) return "";
  // Word 0 is the program. The first match wins, as -data /srv/rig or --data=/srv/rig; a -data at
  // the very end has no value and is passed over.
  for (size_t i = 1; i < words->size(); ++i) {
    const std::string& w = (*words)[i];
    if ((w == "-data" || w == "--data") && i + 1 < words->size()) return (*words)[i + 1];
    for (const char* p : {"-data=", "--data="})
      if (w.starts_with(p)) return w.substr(std::string_view(p).size());
  }
  return "";
}

// Any other word, such as systemd's reloading, ends as kUnknown.
std::string stateText(const std::string& active) {
  if (active == "active") return kRunning;
  if (active == "activating") return kStarting;
  if (active == "deactivating") return kStopping;
  // A unit that failed is not running and may be started again.
  if (active == "inactive" || active == "failed") return kStopped;
  return kUnknown;
}

}  // namespace corvane::svc
