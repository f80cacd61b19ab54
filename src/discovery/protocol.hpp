// The devices' discovery protocol: ports, the probe, the reply a device sends back, and the
// one-shot command datagrams.
//
// A probe is the ten bytes "S_DISCOVER" sent to UDP 4210 of a broadcast address or one
// device. Each device answers with one JSON object (at most 2048 bytes) to UDP 4211 of the
// probe's source address. Commands are compact JSON objects sent to UDP 4212 and never
// acknowledged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/timefmt.hpp"

namespace corvane::discovery {

inline constexpr uint16_t kProbePort = 4210;
inline constexpr uint16_t kReplyPort = 4211;
inline constexpr uint16_t kCommandPort = 4212;
inline constexpr std::string_view kProbe = "S_DISCOVER";
inline constexpr size_t kMaxReply = 2048;

// One decoded discovery reply. The first fifteen fields come from the device's JSON; the
// last three are filled in by the listener.
struct Reply {
  std::string ID;
  std::string Mode;
  std::string IP;
  std::string MAC;
  std::string MDNS;
  std::string FW;
  std::string FWBase;
  std::string Fixture;
  double Temp = 0;
  int64_t RSSI = 0;
  int64_t FPS = 0;
  uint32_t UptimeSec = 0;
  uint32_t TotalHours = 0;
  uint32_t CfgRev = 0;
  uint32_t CfgHash = 0;

  IPv4 From;
  std::string Iface;
  Time ReceivedAt;

  // The address by which the device is reached: the datagram's source. The payload's "ip"
  // is only what the device says about itself; anyone can send a reply naming any address,
  // and the manager's commands, configuration writes (passwords included) and uploads must
  // never follow such a claim to a host that did not answer.
  [[nodiscard]] IPv4 Addr() const { return From; }
  // The payload's "ip" when it parses and differs from the source; not set otherwise.
  [[nodiscard]] IPv4 Reported() const;
};

// Decodes one datagram. Keys match without regard to letter case, unknown keys are ignored,
// null or missing leaves the zero value; a wrong JSON type, a value out of the field's
// range, anything but one object, or more than 2048 bytes fails the whole datagram. A MAC
// comes out in its canonical form (canonicalMAC); one that is not a MAC is left as sent.
[[nodiscard]] Result<Reply> decodeReply(std::string_view datagram);

// A MAC as devices send it: six pairs of hexadecimal digits, separated all by ':' or all by
// '-', in any letter case. Only such a text keys a device record.
[[nodiscard]] bool validMAC(std::string_view mac);
// The one form the manager keeps a MAC in, whichever of the spellings above a device sent:
// upper case, separated by ':' ("E8:31:CD:12:34:56"). Empty for a text that is not a MAC.
[[nodiscard]] std::optional<std::string> canonicalMAC(std::string_view mac);

// Encodes a reply's JSON fields (used by tests and tools that answer probes).
[[nodiscard]] std::string encodeReply(const Reply& r);

// The command datagram: {"cmd":...} with "ssid" and "pwd" only when not empty.
[[nodiscard]] Result<std::string> encodeCommand(std::string_view word,
                                                const std::vector<std::string>& args);

// Sends one command datagram to UDP 4212 of addr. The word must be HIGHLIGHT, RESET,
// APMODE or CONNECT (exactly); CONNECT takes exactly two arguments (network name, pass
// phrase), the others ignore theirs. Nothing is read back.
[[nodiscard]] Result<> Send(IPv4 addr, std::string_view word,
                            const std::vector<std::string>& args = {});
// As Send, to another port (tests stand in for a device on an unprivileged setup).
[[nodiscard]] Result<> SendTo(IPv4 addr, uint16_t port, std::string_view word,
                              const std::vector<std::string>& args = {});

}  // namespace corvane::discovery
