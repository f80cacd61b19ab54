/*
 * Renders the fleet as aligned text rows, followed by fixed hints for starting the manager against
 * it.
 */
#include "banner.hpp"

#include <fmt/format.h>

#include "common/duration.hpp"

namespace corvane::lumisim {

void writeBanner(std::ostream& out, const Fleet& fleet, TimePoint now) {
  out << fmt::format("emulating {} device(s):\n", fleet.size());
  for (const auto& dev : fleet) {
    std::string quiet;
    // Only a device with a deadAt gets this suffix, and the time left is counted from the caller's
    // now.
    if (dev->deadAt) quiet = "   goes quiet in " + formatSeconds(*dev->deadAt - now);
    out << fmt::format("  {:<9} {:<7} {:<8} {}{}\n", dev->ip.str(), dev->model->fixture, dev->id,
                       dev->model->board, quiet);
  }
  out << "\n"
         "Corvane will only reach these with loopback probing enabled:\n"
         "  corvane serve -loopback\n"
         "  corvane scan -loopback -cidr 127.0.0.0/24\n"
         "\n"
         "Ctrl-C to stop.\n";
}

}  // namespace corvane::lumisim
