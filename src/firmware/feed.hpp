// The maker's feed over HTTPS (libcurl, blocking): the feed documents and image downloads.
// Only https is spoken, redirects are not followed, and an image is fetched only from the
// feed's own host. Each request is bounded (connect and whole-request time-outs) and ends
// early when its Context does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "firmware/catalog.hpp"

namespace corvane::firmware {

struct Fetched {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;        // fetchText only
  int64_t contentLength = -1;
  bool stopped = false;  // the sink refused more
};

// GET url; the body must be at most maxBytes.
[[nodiscard]] Result<Fetched> fetchText(const Context& ctx, const FeedOptions& feed,
                                        const std::string& url, size_t maxBytes);
// GET url, handing a 200 answer's body to sink piece by piece; a false from sink stops the
// transfer (stopped set, no error).
[[nodiscard]] Result<Fetched> fetchInto(const Context& ctx, const FeedOptions& feed,
                                        const std::string& url,
                                        const std::function<bool(std::string_view)>& sink);
// The file name an image URL names (its last path segment, without query or fragment),
// when the URL is https on the feed's own host; else why not.
[[nodiscard]] Result<std::string> checkDownloadURL(const FeedOptions& feed, const std::string& url);

}  // namespace corvane::firmware
