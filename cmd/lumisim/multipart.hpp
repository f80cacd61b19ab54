// Reading a multipart/form-data request body (RFC 7578), enough for a firmware upload: the
// parts, their field names, file names and contents. The whole body is in memory already.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane::lumisim {

struct FormPart {
  std::string name;      // the form field
  std::string filename;  // without any directory part; empty for a plain field
  std::string content;
};

// Splits the body at the boundary named by the Content-Type header. Fails when the header
// is not multipart/form-data with a boundary, or the body is not well formed up to its
// closing delimiter.
[[nodiscard]] Result<std::vector<FormPart>> parseMultipart(std::string_view contentType,
                                                           std::string_view body);

}  // namespace corvane::lumisim
