// Pool: the one way the manager talks to a device's own HTTP API (port 80 of each device).
//
// It bounds the work: at most `slots` (8) exchanges at once across the fleet, one at a time
// per device, 5 s per exchange and 2 s to connect, answers cut at 256 KiB, and a circuit
// breaker per device (breaker.hpp) so a device that stopped answering is not hammered.
// Each device keeps at most one kept-alive connection, closed after 30 s idle.
//
// Every operation is a coroutine that takes the caller's Context: cancelling it (the HTTP
// client went away) or its deadline ends the wait for the device's turn, the wait for a
// slot and the exchange itself. A caller's cancellation never counts against the device.
// Nothing parks a thread: waits are timers on the executor.
//
// Order of waiting: first the device's own turn (so requests queued behind one slow device
// hold no slot meanwhile), then a fleet slot.
//
// Threads: the coroutines must all run on the one single-threaded executor the Pool was
// made with (the API's). Alive may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/ip.hpp"
#include "devclient/breaker.hpp"

namespace corvane::devclient {

using Json = nlohmann::json;
template <typename T>
using Task = boost::asio::awaitable<T>;

inline constexpr size_t kMaxAnswer = 262144;
// Firmware before 2.23.3 has the older partition table, whose application slot is smaller.
inline constexpr int64_t kLegacySlotBytes = 1441792;
// The most of an upload's answer that is read.
inline constexpr size_t kUploadAnswer = 4096;
inline constexpr std::chrono::seconds kUploadLimit{300};

struct PoolOptions {
  int slots = 8;
  std::chrono::milliseconds exchangeTimeout{5000};
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds idleClose{30000};
  // An upload ends within uploadLimit, and once the device has taken no byte (or sent none
  // of its answer) for uploadStall: a device whose flash write hangs while its TCP stack
  // keeps the connection open must not hold its turn and a slot for ever.
  std::chrono::milliseconds uploadLimit{kUploadLimit};
  std::chrono::milliseconds uploadStall{30000};
  uint16_t port = 80;  // tests stand devices in on other ports
};

// The answer of POST /api/config.
struct SaveResult {
  bool OK = false;
  bool RestartNeeded = false;
  std::string RestartReason;
};

// What ApplyConfig wrote: the whole document sent (also on failure, when it got that far)
// and the device's answer.
struct Applied {
  Json Sent;
  SaveResult Result;
  std::optional<Error> Err;  // set when the write failed; Sent is valid when non-null
};

// How ApplyConfig combines the patch with the current document: merged key by key (what
// every edit wants), or each top-level section of the patch replacing the device's whole
// (what undo wants: keys added since the recorded state go away).
enum class ApplyMode { Merge, ReplaceSections };

// An answer's body, and whether it was cut at kMaxAnswer.
struct Answer {
  std::string Body;
  bool Cut = false;
};

class Pool {
 public:
  Pool(boost::asio::any_io_executor ex, const Clock& clock, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One exchange. A status of 400 or above fails with "METHOD PATH: 404 Not Found" (the
  // device answered, so the breaker counts it a success). contentType may be empty.
  [[nodiscard]] Task<Result<Answer>> Do(Context ctx, std::string mac, IPv4 addr, std::string method,
                                        std::string path, std::string contentType = {},
                                        std::string body = {});

  // GET of path, decoded; "PATH returned invalid JSON: ..." when it does not decode (a cut
  // answer never does).
  [[nodiscard]] Task<Result<Json>> GetJSON(Context ctx, std::string mac, IPv4 addr,
                                           std::string path);
  [[nodiscard]] Task<Result<Json>> PostJSON(Context ctx, std::string mac, IPv4 addr,
                                            std::string path, const Json& in);
  [[nodiscard]] Task<Result<Json>> Config(Context ctx, std::string mac, IPv4 addr);
  // The document exactly as the device sent it. An answer over 256 KiB fails: a backup is
  // never a cut file.
  [[nodiscard]] Task<Result<std::string>> ConfigRaw(Context ctx, std::string mac, IPv4 addr);
  // Reads the current document, merges patch over it, drops "board" and "project" (and
  // "ID_fixture" unless the patch sets it) and posts the whole. Failures: "read current
  // config: ...", the post's error, "device rejected the configuration".
  [[nodiscard]] Task<Applied> ApplyConfig(Context ctx, std::string mac, IPv4 addr, Json patch,
                                          ApplyMode mode = ApplyMode::Merge);
  [[nodiscard]] Task<Result<>> Restart(Context ctx, std::string mac, IPv4 addr);
  [[nodiscard]] Task<Result<Json>> Personalities(Context ctx, std::string mac, IPv4 addr);
  [[nodiscard]] Task<Result<Json>> DMXMap(Context ctx, std::string mac, IPv4 addr);

  // Bytes of an image handed to the network so far, and its size.
  using Progress = std::function<void(int64_t sent, int64_t total)>;

  // Sends the over-the-air image at path to the device, in the dialect its firmware
  // (deviceVersion, as discovery last saw it) speaks: one multipart POST to
  // /api/ota/upload from 2.23.0 on; before that, the image's MD5 on /ota/start and then the
  // file to /ota/upload, after checking it fits the older application slot. The file is
  // streamed, never loaded whole. Holds the device's turn and one fleet slot throughout,
  // for at most 300 s, and ends once the device took nothing for 30 s (PoolOptions); the
  // breaker is not consulted (an upload is always tried) but the outcome counts. Success
  // means the device took the image; it reboots into it by itself.
  // With sha256 set, the file is hashed as opened and refused unless it matches: the bytes
  // sent are the bytes hashed, even when the catalogue replaces the file meanwhile.
  [[nodiscard]] Task<Result<>> UploadFirmware(Context ctx, std::string mac, IPv4 addr,
                                              Progress onProgress, std::string path,
                                              std::string deviceVersion, std::string sha256 = {});

  // A discovery reply from the device: its breaker closes at once.
  void Alive(const std::string& mac);

  // Connections opened so far (benchmarks read keep-alive reuse from it).
  [[nodiscard]] uint64_t connectionsOpened() const;

  // Closes idle connections and ends waits; call on the executor's thread before the
  // executor stops.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The document for writing: ApplyConfig's step between merge and post, exposed for tests.
[[nodiscard]] Json prepareForWrite(Json merged, const Json& patch);

}  // namespace corvane::devclient
