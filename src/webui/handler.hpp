// The browser page's static files, served from the root of the manager's HTTP listener.
//
// Every answer carries Cache-Control: no-cache and the file's ETag (the first 8 bytes of its
// SHA-256 as 16 hex digits, quoted); a request whose If-None-Match matches is answered 304.
// A path that names no file serves the page itself, so deep links land on it. Built once at
// start-up and read-only after that: safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "webui/embedded.hpp"

namespace corvane::webui {

class Handler {
 public:
  // Over the files compiled into the program.
  Handler();
  // Over the given files (tests).
  explicit Handler(const std::vector<EmbeddedFile>& files);

  [[nodiscard]] HttpResponse serve(const HttpRequest& r) const;
  [[nodiscard]] std::string etagOf(const std::string& path) const;

 private:
  struct Asset {
    std::string_view data;
    std::string etag;
    std::string type;
  };
  std::map<std::string, Asset, std::less<>> assets_;
};

}  // namespace corvane::webui
