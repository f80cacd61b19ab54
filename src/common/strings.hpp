// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string toLower(std::string_view s);
[[nodiscard]] std::string toUpper(std::string_view s);
// Splits at every separator; n pieces for n-1 separators (an empty input gives one empty piece).
[[nodiscard]] std::vector<std::string> split(std::string_view s, char sep);
[[nodiscard]] bool startsWith(std::string_view s, std::string_view prefix);
[[nodiscard]] bool endsWith(std::string_view s, std::string_view suffix);
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b);
// Text in double quotes with backslash escapes for quotes, backslashes and control
// characters (the %q of messages: "bad -known \"10.0.0.300\"").
[[nodiscard]] std::string quoteGo(std::string_view s);
// Number of UTF-8 code points (the display width used for table columns).
[[nodiscard]] size_t displayWidth(std::string_view s);

}  // namespace corvane
