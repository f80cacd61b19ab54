// Text from outside made safe to carry in JSON.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// s with every byte that is not part of a well-formed UTF-8 sequence (a Latin-1 error
// page, a stray 0xFF, an overlong form, a surrogate) replaced by U+FFFD. Text a device sends
// goes through this where it is taken in, so it can go into JSON anywhere later.
[[nodiscard]] std::string validUTF8(std::string_view s);

}  // namespace corvane
