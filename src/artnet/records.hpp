// What the traffic monitor knows: live universes, the senders on them and the Art-Net nodes
// that answered a poll, as plain records with their JSON.
//
// Universe numbers are Art-Net 15-bit Port-Addresses (0 to 32767); sACN universe N is
// recorded as universe N - 1, so sACN universe 1 and Art-Net universe 0 are one record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.hpp"

namespace corvane::artnet {

// How the last packet of a universe travelled, from its destination address.
enum class Transport { Broadcast, Unicast, Multicast };

[[nodiscard]] std::string_view transportText(Transport t);

// One sender seen on a universe within the last 10 s. Two desks feeding one universe show
// up as two sources; one desk sending both protocols as one source per protocol.
struct Source {
  std::string IP;
  std::string Name;      // the sACN source name, else the long name of the node at IP
  std::string Protocol;  // "artnet" or "sacn"
  double FPS = 0;        // packets per second of this sender alone, as Universe::FPS
};

struct Universe {
  int Number = 0;        // the universe number (the record's `universe`)
  std::string Protocol;  // of the last packet
  artnet::Transport Transport = artnet::Transport::Broadcast;
  std::string SourceIP;    // sender of the last packet
  std::string SourceName;  // empty when unknown
  // Packets in the last completed window of at least one second; 0 until one closes.
  double FPS = 0;
  Time LastSeen;
  uint64_t Frames = 0;          // since the record was made
  bool Synced = false;          // a sync packet came from SourceIP while the record lived
  std::vector<Source> Sources;  // by IP, then protocol
};

struct NodePort {
  int Universe = 0;  // the port's Port-Address
  bool Output = false;
  bool Input = false;
  std::string Status;  // status words joined by ", "
};

// One Art-Net node, from its latest ArtPollReply.
struct Node {
  std::string IP;  // the packet's source, not the address written inside it
  std::string ShortName;
  std::string LongName;
  std::string Report;
  std::string MAC;
  uint16_t ESTA = 0;
  uint16_t OEM = 0;
  std::string Manufacturer;
  int Version = 0;
  std::string Style;
  std::vector<NodePort> Ports;
  bool RDMCapable = false;
  std::string DefaultRespUID;
  bool WebConfig = false;
  bool DHCPInUse = false;
  bool DHCPCapable = false;
  bool Fifteen = false;
  bool SwitchesACN = false;
  Time LastSeen;
};

// The maker's own ESTA manufacturer code.
inline constexpr uint16_t kMakerESTA = 0x7FF0;

// JSON with the keys in a fixed order; empty optional texts and lists are left out.
[[nodiscard]] nlohmann::ordered_json toJSON(const Universe& u);
[[nodiscard]] nlohmann::ordered_json toJSON(const Node& n);

}  // namespace corvane::artnet
