/*
 * Turns raw Art-Net and sACN datagrams into records of live universes, their senders and the nodes
 * that answered a poll. handle and handleSACN check a packet and pass it on. Both kinds of data
 * end in count, which updates the universe and sender entries, while poll replies fill a node list
 * that lends its names to senders without one. Several threads may write and read, so the maps are
 * touched only under mu_, and the readers return copies. Silent universes stay until expire is
 * called, so it has to run regularly.
 */
#include "artnet/table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/strings.hpp"

namespace corvane::artnet {

using namespace std::chrono_literals;

namespace {

// The lengths are spelled out because the zero bytes are part of the match, and a string_view made
// from the literal alone would stop at the first one.
constexpr std::string_view kArtNetID{"Art-Net\0", 8};
constexpr std::string_view kACNID{"ASC-E1.17\0\0\0", 12};
constexpr uint32_t kRootData = 0x00000004;
constexpr uint32_t kRootExtended = 0x00000008;
constexpr uint32_t kFramingData = 0x00000002;
constexpr size_t kSACNDataHeader = 126;
// The E1.31 synchronization packet: root layer and framing layer, nothing more. Shorter
// extended packets cannot be told from noise.
constexpr size_t kSACNSyncPacket = 49;

bool startsWith(Bytes p, std::string_view id, size_t at = 0) {
  return p.size() >= at + id.size() && std::memcmp(p.data() + at, id.data(), id.size()) == 0;
}

// The caller must have checked that four bytes exist from at onwards.
uint32_t be32(Bytes p, size_t at) {
  return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) |
         p[at + 3];
}

bool isMulticast(IPv4 a) {
  return (a.toUint() >> 28) == 0xE;
}

}  // namespace

std::string_view transportText(Transport t) {
  switch (t) {
    case Transport::Unicast:
      return "unicast";
    case Transport::Multicast:
      return "multicast";
    case Transport::Broadcast:
      break;
  }
  return "broadcast";
}

std::array<uint8_t, 14> artPoll() {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0x00, 0x0E, 0, 0};
}

// A text that fills its field has no zero byte; it then runs to the end of the field.
std::string cstr(Bytes field) {
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  std::string_view text(reinterpret_cast<const char*>(field.data()),
                        static_cast<size_t>(end - field.begin()));
  return std::string(trim(text));
}

std::string styleName(uint8_t code) {
  static constexpr std::array<std::string_view, 7> names = {
      "node",          "controller",         "media server", "routing device",
      "backup device", "configuration tool", "visualiser"};
  if (code < names.size()) return std::string(names[code]);
  return fmt::format("style 0x{:02X}", code);
}

std::string manufacturer(uint16_t esta) {
  switch (esta) {
    case 0x0000:
      return "";
    case kMakerESTA:
      return "Solvanta";
    case 0x4153:
      return "Artistic Licence";
    case 0x4368:
      return "Chauvet";
    case 0x454E:
      return "ENTTEC";
    case 0x4554:
      return "ETC";
    case 0x4C55:
      return "Luminex";
    case 0x4D41:
      return "MA Lighting";
    case 0x5265:
      return "Robe";
    case 0x6864:
      return "Obsidian Control";
    case 0x7A70:
      return "ChamSys";
    default:
      return fmt::format("ESTA {:04X}", esta);
  }
}

std::string macString(Bytes six) {
  if (std::all_of(six.begin(), six.end(), [](uint8_t b) { return b == 0; })) return "";
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", six[0], six[1], six[2], six[3],
                     six[4], six[5]);
}

std::string uidString(Bytes six) {
  return fmt::format("{:02X}{:02X}:{:02X}{:02X}{:02X}{:02X}", six[0], six[1], six[2], six[3],
                     six[4], six[5]);
}

// The port arrays hold four bytes each, so a reply that claims more ports is cut to 4, and one too
// short to hold the last array gives no ports.
std::vector<NodePort> readPorts(Bytes p) {
  constexpr size_t kNumPorts = 172, kTypes = 174, kGoodIn = 178, kGoodOut = 182, kSwIn = 186,
                   kSwOut = 190;
  std::vector<NodePort> out;
  if (p.size() < kSwOut + 4) return out;
  uint8_t net = p[18] & 0x7F, sub = p[19] & 0x0F;
  int n = std::min((int{p[kNumPorts]} << 8) | p[kNumPorts + 1], 4);
  for (int i = 0; i < n; ++i) {
    NodePort port;
    uint8_t type = p[kTypes + i];
    port.Output = (type & 0x80) != 0;
    port.Input = (type & 0x40) != 0;
    // An input-only port takes its low four bits from the input switches; an output, a port that
    // is both, or one that is neither uses the output switches.
    uint8_t nibble = (port.Input && !port.Output) ? p[kSwIn + i] : p[kSwOut + i];
    // Net 1, sub 2 and nibble 3 give 256 + 32 + 3 = 291.
    port.Universe = net * 256 + sub * 16 + (nibble & 0x0F);
    std::vector<std::string_view> words;
    auto flag = [&](uint8_t bits, int bit, std::string_view word) {
      if ((bits >> bit) & 1) words.push_back(word);
    };
    if (port.Output) {
      uint8_t g = p[kGoodOut + i];
      flag(g, 7, "transmitting");
      flag(g, 6, "test packets");
      flag(g, 0, "sACN");
      flag(g, 3, "merging");
      flag(g, 2, "short detected");
    }
    if (port.Input) {
      uint8_t g = p[kGoodIn + i];
      flag(g, 7, "receiving");
      flag(g, 2, "errors");
    }
    port.Status = fmt::format("{}", fmt::join(words, ", "));
    out.push_back(std::move(port));
  }
  return out;
}

// Only the first 108 bytes, up to the end of the long name, are required. Later groups of fields
// are read when the reply is long enough to hold them, so a short reply leaves the rest at their
// defaults.
std::optional<Node> parsePollReply(Bytes p, const std::string& source, Time now) {
  if (p.size() < 108) return std::nullopt;
  Node n;
  n.IP = source;
  n.ShortName = cstr(p.subspan(26, 18));
  n.LongName = cstr(p.subspan(44, 64));
  n.LastSeen = now;
  if (p.size() >= 172) n.Report = cstr(p.subspan(108, 64));
  n.Version = (int{p[16]} << 8) | p[17];
  n.OEM = static_cast<uint16_t>((p[20] << 8) | p[21]);
  n.RDMCapable = (p[23] & 0x02) != 0;
  // Low byte first, unlike the version and OEM fields above: bytes 0x34 0x12 give 0x1234.
  n.ESTA = static_cast<uint16_t>(p[24] | (p[25] << 8));
  n.Manufacturer = manufacturer(n.ESTA);
  if (p.size() > 200) {
    n.Style = styleName(p[200]);
    n.Ports = readPorts(p);
  }
  if (p.size() > 212) {
    n.MAC = macString(p.subspan(201, 6));
    uint8_t s2 = p[212];
    n.WebConfig = (s2 & 0x01) != 0;
    n.DHCPInUse = (s2 & 0x02) != 0;
    n.DHCPCapable = (s2 & 0x04) != 0;
    n.Fifteen = (s2 & 0x08) != 0;
    n.SwitchesACN = (s2 & 0x10) != 0;
  }
  if (p.size() >= 224) {
    auto uid = p.subspan(218, 6);
    if (std::any_of(uid.begin(), uid.end(), [](uint8_t b) { return b != 0; }))
      n.DefaultRespUID = uidString(uid);
  }
  return n;
}

// The value at byte 18 decides the kind. The first size check covers only the reads up to byte 21,
// so each kind checks its own length before reading on. A sync packet comes back with universe 0,
// which names no universe.
std::optional<SACNPacket> parseSACN(Bytes p) {
  if (p.size() < 22 || !startsWith(p, kACNID, 4)) return std::nullopt;
  switch (be32(p, 18)) {
    case kRootData: {
      if (p.size() < kSACNDataHeader || be32(p, 40) != kFramingData) return std::nullopt;
      int universe = (int{p[113]} << 8) | p[114];
      // Universe 0 and numbers above 63999 are outside E1.31 and name no universe here.
      if (universe < 1 || universe > 63999) return std::nullopt;
      return SACNPacket{false, universe, cstr(p.subspan(44, 64))};
    }
    case kRootExtended:
      if (p.size() < kSACNSyncPacket) return std::nullopt;
      return SACNPacket{true, 0, ""};
    default:
      return std::nullopt;
  }
}

// A window closes on the first packet at least one second after its start, so the rate stands
// still while nothing arrives. That packet counts in the window it closes, not in the next. In a
// window that follows another, packets every 25 ms reach one second with the 40th, and 40 / 1.0 s
// gives 40.
double Table::RateWindow::tick(Time now) {
  if (!open) {
    start = now;
    count = 0;
    open = true;
  }
  ++count;
  auto elapsed = now - start;
  if (elapsed < Time::duration::zero()) {
    // The wall clock stepped back: start a fresh window rather than wait for it to catch up.
    start = now;
    count = 0;
  } else if (elapsed > 999'999'999ns) {
    last = static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
    start = now;
    count = 0;
  }
  return last;
}

// The limited broadcast joins the list before the move into the member, so transportOf needs no
// separate case for it.
Table::Table(std::vector<IPv4> broadcasts, bool haveDst, const Clock& clock)
    : broadcasts_([&] {
        broadcasts.push_back(IPv4::fromOctets(255, 255, 255, 255));
        return std::move(broadcasts);
      }()),
      haveDst_(haveDst),
      clock_(clock) {}

Transport Table::transportOf(std::optional<IPv4> destination) const {
  if (!haveDst_ || !destination) return Transport::Broadcast;
  if (isMulticast(*destination)) return Transport::Multicast;
  if (std::find(broadcasts_.begin(), broadcasts_.end(), *destination) != broadcasts_.end())
    return Transport::Broadcast;
  return Transport::Unicast;
}

void Table::handle(Bytes p, IPv4 source, std::optional<IPv4> destination) {
  if (p.size() < 12 || !startsWith(p, kArtNetID)) return;
  uint16_t op = static_cast<uint16_t>(p[8] | (p[9] << 8));
  switch (op) {
    case kOpPollReply:
      handlePollReply(p, source.str());
      break;
    case kOpDmx:
      handleDMX(p, source.str(), destination);
      break;
    case kOpSync:
      markSynced(source);
      break;
    default:
      break;  // ArtPoll (our own included) and everything else
  }
}

void Table::handleSACN(Bytes p, IPv4 source, std::optional<IPv4> destination) {
  auto pkt = parseSACN(p);
  if (!pkt) return;
  if (pkt->extended) {
    markSynced(source);
    return;
  }
  recordSACN(pkt->universe - 1, source, destination, pkt->sourceName);
}

// The caller must hold mu_, also while using the returned entry. Senders are keyed by address and
// protocol. The universe's rate counts the packets of all senders, a sender's only its own: two
// desks at 40 a second show 80 for the universe and 40 each.
Table::Entry& Table::count(int u, const std::string& protocol, const std::string& source,
                           Transport via, std::string_view name, Time now) {
  auto [it, made] = universes_.try_emplace(u);
  Entry& e = it->second;
  Universe& rec = e.rec;
  if (made) {
    rec.Number = u;
    rec.Protocol = protocol;
  }
  // Another sender's name must not stay beside this sender's address.
  if (rec.SourceIP != source) rec.SourceName.clear();
  rec.Transport = via;
  rec.SourceIP = source;
  if (!name.empty()) rec.SourceName = std::string(name);
  rec.LastSeen = now;
  ++rec.Frames;
  rec.FPS = e.rate.tick(now);

  auto key = std::make_pair(source, protocol);
  auto s = e.senders.find(key);
  if (s == e.senders.end()) {
    // This cleaning happens only when a new sender appears. If it does not make enough room, the
    // sender heard longest ago goes, which keeps the map within kMaxSources.
    std::erase_if(e.senders, [&](const auto& kv) { return now - kv.second.lastSeen > kSilence; });
    if (e.senders.size() >= kMaxSources) {
      e.senders.erase(std::min_element(
          e.senders.begin(), e.senders.end(),
          [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; }));
    }
    s = e.senders.emplace(key, Sender{}).first;
  }
  s->second.lastSeen = now;
  if (!name.empty()) s->second.name = std::string(name);
  s->second.rate.tick(now);
  return e;
}

void Table::handleDMX(Bytes p, const std::string& source, std::optional<IPv4> destination) {
  if (p.size() < 18) return;
  // The top bit is masked off to keep the number within 0 to 32767. Bytes 14 and 15 holding 0x05
  // and 0x01 give 261.
  int u = ((p[15] & 0x7F) << 8) | p[14];
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  std::string_view name;
  // The name comes from the sender's latest poll reply; without one it stays empty and count
  // leaves the stored names as they are.
  if (auto n = nodes_.find(source); n != nodes_.end()) name = n->second.node.LongName;
  count(u, "artnet", source, transportOf(destination), name, now);
}

void Table::recordSACN(int u, IPv4 source, std::optional<IPv4> destination, std::string_view name) {
  // sACN is recorded as unicast or multicast only, so the Broadcast that transportOf gives for an
  // unknown destination becomes Multicast here.
  Transport via =
      transportOf(destination) == Transport::Unicast ? Transport::Unicast : Transport::Multicast;
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  Entry& e = count(u, "sacn", source.str(), via, name, now);
  e.rec.Protocol = "sacn";
}

// nodeAge_ maps a growing number to each node's address, so its first entry is the node whose last
// reply is oldest. A repeated reply trades its old number for a new one; a new node at the limit
// pushes the oldest out. Both maps must change together.
void Table::handlePollReply(Bytes p, const std::string& source) {
  auto node = parsePollReply(p, source, clock_.now());
  if (!node) return;
  std::lock_guard lock(mu_);
  if (auto old = nodes_.find(source); old != nodes_.end()) {
    nodeAge_.erase(old->second.seq);
  } else if (nodes_.size() >= kMaxNodes) {
    auto oldest = nodeAge_.begin();
    nodes_.erase(oldest->second);
    nodeAge_.erase(oldest);
  }
  uint64_t seq = ++nodeSeq_;
  nodeAge_[seq] = source;
  auto& stored = nodes_[source];
  stored = NodeEntry{std::move(*node), seq};
  // A reply without a long name leaves known names alone. Otherwise the universes last fed by this
  // address take the new name at once, without waiting for their next packet.
  if (stored.node.LongName.empty()) return;
  for (auto& [u, e] : universes_)
    if (e.rec.SourceIP == source) e.rec.SourceName = stored.node.LongName;
}

// Matches the last sender only: where two desks feed one universe, a sync marks it if it comes
// from the desk heard last.
void Table::markSynced(IPv4 source) {
  std::string ip = source.str();
  std::lock_guard lock(mu_);
  for (auto& [u, e] : universes_)
    if (e.rec.SourceIP == ip) e.rec.Synced = true;
}

void Table::expire() {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  std::erase_if(universes_,
                [&](const auto& kv) { return now - kv.second.rec.LastSeen > kSilence; });
  for (auto& [u, e] : universes_)
    std::erase_if(e.senders, [&](const auto& kv) { return now - kv.second.lastSeen > kSilence; });
}

// The caller must hold mu_. Silent senders are skipped here too, since expire may not have run
// since they stopped.
Universe Table::copyOf(const Entry& e, Time now) const {
  Universe u = e.rec;
  for (const auto& [key, s] : e.senders) {
    if (now - s.lastSeen > kSilence) continue;
    Source src{key.first, s.name, key.second, s.rate.last};
    // A name stored with the sender wins. The node list may have learned one since the sender's
    // last packet.
    if (src.Name.empty()) {
      if (auto n = nodes_.find(key.first); n != nodes_.end()) src.Name = n->second.node.LongName;
    }
    u.Sources.push_back(std::move(src));
  }
  return u;
}

std::vector<Universe> Table::Universes() const {
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  std::vector<Universe> out;
  out.reserve(universes_.size());
  for (const auto& [u, e] : universes_) out.push_back(copyOf(e, now));
  return out;
}

std::vector<Node> Table::Nodes() const {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  out.reserve(nodes_.size());
  for (const auto& [ip, n] : nodes_) out.push_back(n.node);
  return out;
}

// Anything but unicast counts as shared, going by the last packet. A universe without a record
// gives a default SharedInfo.
SharedInfo Table::Shared(int universe) const {
  std::lock_guard lock(mu_);
  auto it = universes_.find(universe);
  if (it == universes_.end()) return {};
  Transport t = it->second.rec.Transport;
  return {t != Transport::Unicast, std::string(transportText(t))};
}

}  // namespace corvane::artnet
