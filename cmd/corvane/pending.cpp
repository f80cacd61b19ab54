// Fleet history commands until the registry and database land in this build.
#include "commands.hpp"

namespace corvane::cli {

Result<> cmdWatch(const Args&) { return fail("watch: not available in this build yet"); }
Result<> cmdDevices(const Args&) { return fail("devices: not available in this build yet"); }
Result<> cmdEvents(const Args&) { return fail("events: not available in this build yet"); }

}  // namespace corvane::cli
