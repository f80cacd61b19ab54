// multipart/form-data bodies (RFC 7578), read in place: parts are views into the body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane::api {

struct FormPart {
  std::string name;
  std::string filename;  // as the browser sent it; empty for a plain field
  std::string_view content;
};

// The boundary of a Content-Type "multipart/form-data; boundary=..." (quoted or not).
[[nodiscard]] Result<std::string> formBoundary(std::string_view contentType);
// Every part of body, in order.
[[nodiscard]] Result<std::vector<FormPart>> parseForm(std::string_view body,
                                                      std::string_view boundary);

}  // namespace corvane::api
