// What lumisim prints on standard output once the fleet is up: one line per device and how
// to reach the fleet from the manager.
#pragma once

#include <ostream>

#include "model.hpp"

namespace corvane::lumisim {

void writeBanner(std::ostream& out, const Fleet& fleet, TimePoint now);

}  // namespace corvane::lumisim
