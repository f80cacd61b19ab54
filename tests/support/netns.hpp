// Helpers for tests that open discovery sockets: they only run inside the private network
// namespace of scripts/isolated (which sets CORVANE_ISOLATED=1), never on the host network.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvane::testing {

inline bool isolated() {
  const char* v = std::getenv("CORVANE_ISOLATED");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace corvane::testing

// Skips the test unless it runs inside the private network namespace.
#define CORVANE_REQUIRE_ISOLATED()                                       \
  do {                                                                   \
    if (!::corvane::testing::isolated())                                 \
      GTEST_SKIP() << "networked test: run it through scripts/isolated"; \
  } while (0)
