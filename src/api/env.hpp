// What the resources' handlers share: the fleet's registry, the database and its event
// log, the log and the clock, the server's own context, the device client, and the
// blocking pool on which anything that may wait on SQLite or a file runs.
//
// The Server owns one and hands it to each resource; a resource keeps the references it
// uses. The device client is set once before serving (null: device-bound routes 501).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/log.hpp"
#include "devclient/pool.hpp"
#include "discovery/discovery.hpp"

namespace corvane::device {
class Registry;
}
namespace corvane::store {
class DB;
}
namespace corvane::devclient {
class Pool;
}
namespace boost::asio {
class thread_pool;
}

namespace corvane::api {

template <typename T>
using Task = boost::asio::awaitable<T>;

struct Env {
  device::Registry& reg;
  store::DB& db;
  Logger log;
  const Clock& clock;
  boost::asio::thread_pool& blocking;
  const std::vector<discovery::Interface> ifaces;  // this machine's, as discovery uses them
  const std::string addr;                          // the listen address, ":8420"
  std::string dataDir;                             // set once before serving
  // The server's own context: work that outlives its request (a patch build, a group
  // apply, a scan) runs on it; it ends at Stop.
  Context ctx;
  devclient::Pool* pool = nullptr;
  std::optional<boost::asio::any_io_executor> exec;  // the HTTP server's, with pool

  // Appends one event to the log; a failure is logged, never returned. actor is who caused
  // it (HttpRequest::actor), empty for what the manager does on its own.
  void appendEvent(std::string_view actor, std::string_view level, std::string mac,
                   std::string kind, std::string msg) const;
  // appendEvent for a coroutine: the write runs on the blocking pool. The actor is taken
  // by value: an apply may go on after its request is gone.
  [[nodiscard]] Task<void> recordEvent(std::string actor, std::string_view level, std::string mac,
                                       std::string kind, std::string msg) const;
  // The device's configuration as read before a write, kept as a "config.snapshot" event
  // (what undo goes back to).
  [[nodiscard]] Task<void> recordSnapshot(std::string actor, const std::string& mac,
                                          const nlohmann::json& doc) const;
  // Writes patch to the device at addr through the pool. A network address in the patch
  // other than addr is told to the registry first (ExpectMove): the device answers from
  // there next, and that is the manager's own move, not another host's claim to its MAC.
  // Every configuration write the API makes goes through here.
  [[nodiscard]] Task<devclient::Applied> applyConfig(
      Context ctx, const std::string& mac, IPv4 addr, nlohmann::json patch,
      devclient::ApplyMode mode = devclient::ApplyMode::Merge) const;
  // Runs f on the blocking pool and resumes the caller on its own executor once f is done:
  // how a coroutine on the I/O thread reaches SQLite (or anything else that may wait)
  // without holding up the other connections.
  [[nodiscard]] Task<void> onPool(std::function<void()> f) const;
};

}  // namespace corvane::api
