// The page's files, compiled into the executable by the build.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::webui {

struct EmbeddedFile {
  std::string_view path;  // "/app.js", "/js/devices.js"
  std::string_view data;
  std::string_view sha256;  // of data: 64 lower-case hex digits, computed by the build
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace corvane::webui
