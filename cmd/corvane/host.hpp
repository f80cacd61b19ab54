// Process operations shared by serve, the portable start and the service commands.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/settings.hpp"

namespace corvane::cli {

struct Env {
  std::string dataDir;
  config::Settings settings;
  Logger log;
};

// Resolves the data directory, loads the settings (addr replaces the stored address for
// this run when not empty) and builds the logger at the settings' level.
[[nodiscard]] Result<Env> env(const std::string& data, const std::string& addr);

// Asks localhost on the port of addr for /api/system (700 ms in all); the base URL when a
// Corvane answers with a non-empty version.
[[nodiscard]] std::optional<std::string> alreadyRunning(const std::string& addr);

// The folder "data" beside the executable when that folder is writable, else
// Solvanta/Corvane under the user's configuration folder.
[[nodiscard]] std::string portableDir();
[[nodiscard]] bool writable(const std::string& dir);

// Starts the desktop's URL opener without waiting for it; failures are ignored.
void openBrowser(const std::string& url);
void waitForEnter();

// Blocks until SIGINT or SIGTERM arrives. blockStopSignals must run first, before any
// thread starts, so that no other thread takes the signal.
void blockStopSignals();
void waitForStopSignal();

}  // namespace corvane::cli
