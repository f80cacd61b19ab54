/*
 * Does the chores handlers have in common: moving waiting work off the I/O thread, logging events
 * and writing device configuration. recordSnapshot goes through recordEvent, which runs
 * appendEvent by way of onPool, so events from coroutines and from blocking handlers end in the
 * same append.
 */
#include "api/env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "device/device.hpp"
#include "device/registry.hpp"
#include "store/db.hpp"

namespace corvane::api {

// Capturing f by reference holds because this coroutine's frame, which owns f, stays suspended
// until the pool is done with it. An exception from f is rethrown to the awaiting caller.
Task<void> Env::onPool(std::function<void()> f) const {
  co_await boost::asio::co_spawn(
      blocking.get_executor(),
      [&f]() -> Task<void> {
        f();
        co_return;
      },
      boost::asio::use_awaitable);
}

Task<void> Env::recordEvent(std::string actor, std::string_view level, std::string mac,
                            std::string kind, std::string msg) const {
  co_await onPool(
      [&] { appendEvent(actor, level, std::move(mac), std::move(kind), std::move(msg)); });
}

Task<void> Env::recordSnapshot(std::string actor, const std::string& mac,
                               const nlohmann::json& doc) const {
  // With the replace handler, invalid UTF-8 in a device's document becomes U+FFFD; the default
  // handler would throw and lose the snapshot.
  co_await recordEvent(std::move(actor), device::kInfo, mac, "config.snapshot",
                       doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Env::appendEvent(std::string_view actor, std::string_view level, std::string mac,
                      std::string kind, std::string msg) const {
  device::Event e;
  e.Actor = std::string(actor);
  e.TS = clock.now();
  e.Level = std::string(level);
  e.MAC = std::move(mac);
  e.Kind = std::move(kind);
  e.Msg = std::move(msg);
  if (auto r = db.AppendEvent(e); !r)
    log.warn("event append failed", {{"err", r.error()}, {"kind", e.Kind}});
}

Task<devclient::Applied> Env::applyConfig(Context ctx, const std::string& mac, IPv4 addr,
                                          nlohmann::json patch, devclient::ApplyMode mode) const {
  if (auto net = patch.find("network"); net != patch.end() && net->is_object()) {
    if (auto ip = net->find("ip"); ip != net->end() && ip->is_string()) {
      // Text that is no IPv4 address, or one equal to addr, announces no move; the patch is passed
      // on either way.
      if (auto to = parseIPv4(ip->get<std::string>()); to && *to != addr) reg.ExpectMove(mac, *to);
    }
  }
  co_return co_await pool->ApplyConfig(std::move(ctx), mac, addr, std::move(patch), mode);
}

}  // namespace corvane::api
