#pragma once

#include <string_view>

namespace corvane {

// The program version reported by the API and the tools.
inline constexpr std::string_view kVersion = "0.3.3";

}  // namespace corvane
