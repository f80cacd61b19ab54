// The traffic table: decodes Art-Net and sACN datagrams and keeps the live universes, their
// senders, frame rates and the Art-Net nodes. No sockets: the Listener and the SACN watcher
// hand it what they read, and tests hand it bytes and move its clock.
//
// Thread-safety: every operation takes the table's one mutex, so the reading tasks, the
// expiry task and the API may call it at once; readers get copies.
//
// Bounds: at most 1024 nodes (a new node beyond that drops the one whose latest reply is
// oldest) and 16 senders per universe (the one heard from longest ago goes), because any
// host on the network can send ArtPollReplies and DMX from as many addresses as it likes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "artnet/records.hpp"
#include "common/clock.hpp"
#include "common/ip.hpp"

namespace corvane::artnet {

using Bytes = std::span<const uint8_t>;

inline constexpr size_t kMaxNodes = 1024;
inline constexpr size_t kMaxSources = 16;
// A universe, and a sender on it, silent for longer than this is gone.
inline constexpr auto kSilence = std::chrono::seconds(10);

inline constexpr uint16_t kOpPoll = 0x2000;
inline constexpr uint16_t kOpPollReply = 0x2100;
inline constexpr uint16_t kOpDmx = 0x5000;
inline constexpr uint16_t kOpSync = 0x5200;

// The 14-byte ArtPoll: protocol version 14, no flags, no diagnostics.
[[nodiscard]] std::array<uint8_t, 14> artPoll();

// Field readers of the ArtPollReply.
[[nodiscard]] std::string cstr(Bytes field);  // up to the first zero byte, blanks trimmed
[[nodiscard]] std::string styleName(uint8_t code);
[[nodiscard]] std::string manufacturer(uint16_t esta);
[[nodiscard]] std::string macString(Bytes six);  // empty when all six bytes are zero
[[nodiscard]] std::string uidString(Bytes six);
[[nodiscard]] std::vector<NodePort> readPorts(Bytes packet);  // needs at least 194 bytes
// The node an ArtPollReply describes; nothing for a packet shorter than 108 bytes.
[[nodiscard]] std::optional<Node> parsePollReply(Bytes packet, const std::string& source, Time now);

// An sACN data packet, or a sync/discovery packet (extended) that marks its sender synced.
struct SACNPacket {
  bool extended = false;
  int universe = 0;  // 1 to 63999
  std::string sourceName;
};
// Nothing for a short, foreign or out-of-range packet.
[[nodiscard]] std::optional<SACNPacket> parseSACN(Bytes packet);

// Whether a universe travels to every listener, for the patch view.
struct SharedInfo {
  bool shared = false;
  std::string transport;  // empty for a universe without a record
};

class Table {
 public:
  // broadcasts: destination addresses that count as broadcast (255.255.255.255 is added).
  // haveDst false: the platform gives no packet destinations, so all Art-Net counts as
  // broadcast. The clock must outlive the table.
  Table(std::vector<IPv4> broadcasts, bool haveDst, const Clock& clock);

  // One datagram read from UDP 6454; destination empty when the platform did not say.
  void handle(Bytes packet, IPv4 source, std::optional<IPv4> destination);
  // One datagram read from UDP 5568.
  void handleSACN(Bytes packet, IPv4 source, std::optional<IPv4> destination);

  // sACN data for universe u (already numbered from 0).
  void recordSACN(int u, IPv4 source, std::optional<IPv4> destination, std::string_view name);
  // Every universe whose last sender is source is marked synced.
  void markSynced(IPv4 source);
  // Drops universes and senders silent for more than 10 s.
  void expire();

  [[nodiscard]] Transport transportOf(std::optional<IPv4> destination) const;
  [[nodiscard]] bool haveDst() const { return haveDst_; }

  [[nodiscard]] std::vector<Universe> Universes() const;  // in no order
  [[nodiscard]] std::vector<Node> Nodes() const;          // in no order
  [[nodiscard]] SharedInfo Shared(int universe) const;

 private:
  // Packets counted over windows of at least one second.
  struct RateWindow {
    Time start;
    int64_t count = 0;
    double last = 0;
    bool open = false;
    double tick(Time now);
  };
  struct Sender {
    std::string name;
    Time lastSeen;
    RateWindow rate;
  };
  struct Entry {
    Universe rec;
    RateWindow rate;
    std::map<std::pair<std::string, std::string>, Sender> senders;  // by (ip, protocol)
  };
  struct NodeEntry {
    Node node;
    uint64_t seq = 0;
  };

  void handleDMX(Bytes packet, const std::string& source, std::optional<IPv4> destination);
  void handlePollReply(Bytes packet, const std::string& source);
  // Counts one packet of a sender into the universe's record; the caller holds mu_.
  Entry& count(int u, const std::string& protocol, const std::string& source, Transport via,
               std::string_view name, Time now);
  [[nodiscard]] Universe copyOf(const Entry& e, Time now) const;

  const std::vector<IPv4> broadcasts_;
  const bool haveDst_;
  const Clock& clock_;

  mutable std::mutex mu_;
  std::unordered_map<int, Entry> universes_;
  std::map<std::string, NodeEntry> nodes_;   // by IP text
  std::map<uint64_t, std::string> nodeAge_;  // reply order -> IP, oldest first
  uint64_t nodeSeq_ = 0;
};

}  // namespace corvane::artnet
