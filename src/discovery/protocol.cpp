#include "discovery/protocol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::discovery {
namespace {

// Replies are decoded from an insertion-ordered document so that, as with any decoder that
// walks the object, a later key that matches a field wins over an earlier one.
using OJson = nlohmann::ordered_json;

Result<> setText(std::string& out, const OJson& v, std::string_view key) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return fail("json: cannot unmarshal {} into field {} of type string", v.type_name(), key);
  out = v.get<std::string>();
  return {};
}

template <typename Int>
Result<> setInt(Int& out, const OJson& v, std::string_view key) {
  if (v.is_null()) return {};
  auto bad = [&] {
    return fail("json: value {} out of range or not an integer for field {}", v.dump(), key);
  };
  // The unsigned case comes first because the library also reports unsigned values as integers,
  // and one above the int64_t maximum would not survive the signed read below. For a uint32_t
  // field 4294967295 passes and 4294967296 is refused; a negative value such as -60 takes the next
  // branch.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return bad();
    out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<Int>::max()) return bad();
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return bad();
    }
    out = static_cast<Int>(i);
    return {};
  }
  // A number written with a fraction or exponent is not an integer, whatever its value.
  if (v.is_number_float()) return bad();
  return fail("json: cannot unmarshal {} into field {} of type integer", v.type_name(), key);
}

Result<> setFloat(double& out, const OJson& v, std::string_view key) {
  if (v.is_null()) return {};
  // Whole numbers are accepted too, so a temperature sent as 21 becomes 21.0.
  if (!v.is_number())
    return fail("json: cannot unmarshal {} into field {} of type number", v.type_name(), key);
  out = v.get<double>();
  return {};
}

}  // namespace

IPv4 Reply::Reported() const {
  auto a = parseIPv4(IP);
  // An unset address stands for both an unreadable text and one equal to the source, so callers
  // need a single check.
  if (!a || *a == From) return IPv4();
  return *a;
}

Result<Reply> decodeReply(std::string_view datagram) {
  if (datagram.size() > kMaxReply)
    return fail("reply of {} bytes exceeds {}", datagram.size(), kMaxReply);
  auto decoded = decodeOrderedJSON(datagram);
  if (!decoded) return fail("reply is not JSON");
  const OJson& doc = *decoded;
  if (!doc.is_object()) return fail("reply is not a JSON object");
  Reply r;
  for (const auto& [key, v] : doc.items()) {
    Result<> ok;
    if (equalFold(key, "id"))
      ok = setText(r.ID, v, key);
    else if (equalFold(key, "mode"))
      ok = setText(r.Mode, v, key);
    else if (equalFold(key, "ip"))
      ok = setText(r.IP, v, key);
    else if (equalFold(key, "mac"))
      ok = setText(r.MAC, v, key);
    else if (equalFold(key, "mdns"))
      ok = setText(r.MDNS, v, key);
    else if (equalFold(key, "fw"))
      ok = setText(r.FW, v, key);
    else if (equalFold(key, "fw_base"))
      ok = setText(r.FWBase, v, key);
    else if (equalFold(key, "fixture"))
      ok = setText(r.Fixture, v, key);
    else if (equalFold(key, "temp"))
      ok = setFloat(r.Temp, v, key);
    else if (equalFold(key, "rssi"))
      ok = setInt(r.RSSI, v, key);
    else if (equalFold(key, "fps"))
      ok = setInt(r.FPS, v, key);
    else if (equalFold(key, "uptime_sec"))
      ok = setInt(r.UptimeSec, v, key);
    else if (equalFold(key, "total_hours"))
      ok = setInt(r.TotalHours, v, key);
    else if (equalFold(key, "cfg_rev"))
      ok = setInt(r.CfgRev, v, key);
    else if (equalFold(key, "cfg_hash"))
      ok = setInt(r.CfgHash, v, key);
    if (!ok) return fail(ok.error());
  }
  if (auto mac = canonicalMAC(r.MAC)) r.MAC = std::move(*mac);
  return r;
}

bool validMAC(std::string_view mac) {
  // Six pairs and five separators make 12 + 5 = 17 characters, which also makes reading index 2
  // valid. Separators then sit at 2, 5, 8, 11 and 14, the indexes where i % 3 is 2.
  if (mac.size() != 17) return false;
  const char sep = mac[2];
  if (sep != ':' && sep != '-') return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != sep) return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> canonicalMAC(std::string_view mac) {
  if (!validMAC(mac)) return std::nullopt;
  std::string out(mac);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = i % 3 == 2 ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  return out;
}

std::string encodeReply(const Reply& r) {
  // From, Iface and ReceivedAt are left out, since they describe how a reply arrived and are not
  // part of the datagram.
  Json j = {{"id", r.ID},
            {"mode", r.Mode},
            {"ip", r.IP},
            {"mac", r.MAC},
            {"mdns", r.MDNS},
            {"fw", r.FW},
            {"fw_base", r.FWBase},
            {"fixture", r.Fixture},
            {"temp", r.Temp},
            {"rssi", r.RSSI},
            {"fps", r.FPS},
            {"uptime_sec", r.UptimeSec},
            {"total_hours", r.TotalHours},
            {"cfg_rev", r.CfgRev},
            {"cfg_hash", r.CfgHash}};
  return encodeJSON(j);
}

Result<std::string> encodeCommand(std::string_view word, const std::vector<std::string>& args) {
  if (word != "HIGHLIGHT" && word != "RESET" && word != "APMODE" && word != "CONNECT")
    return fail("unknown command {}", quoteGo(word));
  // Keys in the order the devices expect: cmd, then ssid and pwd when present.
  OJson cmd;
  cmd["cmd"] = std::string(word);
  if (word == "CONNECT") {
    if (args.size() != 2) return fail("CONNECT needs ssid and password");
    // An open network therefore has no "pwd" key rather than an empty one.
    if (!args[0].empty()) cmd["ssid"] = args[0];
    if (!args[1].empty()) cmd["pwd"] = args[1];
  }
  return encodeJSON(cmd);
}

Result<> SendTo(IPv4 addr, uint16_t port, std::string_view word,
                const std::vector<std::string>& args) {
  // Encoding comes first, so an unknown word or a wrong argument count fails before a socket is
  // opened.
  auto payload = encodeCommand(word, args);
  if (!payload) return fail(payload.error());
  if (!addr.valid()) return fail("dial udp: missing address");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(addr.toUint());
  Result<> result;
  // Connecting a UDP socket sends nothing; it only fixes the destination. Both failures are kept
  // in result so that the descriptor is closed on each path, and the error text is built before
  // close can change errno.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    result = fail("dial udp {}:{}: {}", addr, port, std::strerror(errno));
  } else if (::send(fd, payload->data(), payload->size(), 0) < 0) {
    result = fail("write udp {}:{}: {}", addr, port, std::strerror(errno));
  }
  ::close(fd);
  return result;
}

Result<> Send(IPv4 addr, std::string_view word, const std::vector<std::string>& args) {
  return SendTo(addr, kCommandPort, word, args);
}

}  // namespace corvane::discovery
