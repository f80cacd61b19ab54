// Reading the fleet for the patch: one task per device, all at once, each filling only its
// own slot; the assembling runs once every task has ended.
#include <boost/asio.hpp>

#include "common/asio_wait.hpp"
#include "patch/patch.hpp"

namespace corvane::patch {

// Reads each reachable device through the Reader and hands the results to assemble, which builds
// the Fleet. readDevice turns one device's map and configuration into claims; BuildWithTraffic
// runs it for the reachable devices and waits for them.
Task<Result<std::vector<Found>>> readDevice(Context ctx, Reader& reader, const device::Device& d) {
  auto map = co_await reader.DMXMap(ctx, d.MAC, d.LastIP);
  if (!map) co_return fail(map.error());
  auto config = co_await reader.Config(ctx, d.MAC, d.LastIP);
  // A failed configuration read is tolerated: the claims just carry no output index.
  co_return claimsOf(d, *map, config ? &*config : nullptr);
}

Task<Fleet> BuildWithTraffic(Context ctx, Reader& reader, std::vector<device::Device> devices,
                             const Traffic& traffic, Time now) {
  using Slots = std::vector<std::optional<Result<std::vector<Found>>>>;
  // An empty slot means the device was never read, which assemble reports by its state.
  auto slots = std::make_shared<Slots>(devices.size());
  auto devs = std::make_shared<const std::vector<device::Device>>(std::move(devices));
  std::vector<size_t> toRead;
  for (size_t i = 0; i < devs->size(); ++i)
    if ((*devs)[i].Reachable()) toRead.push_back(i);
  co_await runAll(toRead.size(), [&](size_t n) -> Task<void> {
    // The lambda captures nothing; its arguments are copied into the coroutine frame, which
    // outlives the closure.
    return [](Context ctx, Reader& reader, std::shared_ptr<const std::vector<device::Device>> devs,
              std::shared_ptr<Slots> slots, size_t i) -> Task<void> {
      try {
        (*slots)[i] = co_await readDevice(ctx, reader, (*devs)[i]);
      } catch (const std::exception& e) {
        (*slots)[i] = Result<std::vector<Found>>(fail("{}", e.what()));
      }
    }(ctx, reader, devs, slots, toRead[n]);
  });
  co_return assemble(*devs, std::move(*slots), traffic, now);
}

}  // namespace corvane::patch
