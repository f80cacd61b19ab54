// Plain HTTP request and response values. Handlers take a Request and return a Response,
// so their logic is tested without sockets; the HTTP server converts at the edge.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"

namespace corvane {

struct HttpRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: path and query
  std::string path;     // percent-decoded path, for logs and files; never split it
  std::string rawPath;  // the path as sent: routes split this and decode each segment
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool bodyTooLarge = false;  // the body was cut at the server's limit
  // Set for routes that take their body as a file (large uploads): the file's path, the
  // file removed when the last copy of the request is gone; body is empty then.
  std::shared_ptr<const std::string> bodyFile;
  Context ctx;  // ends when the client goes away or the server stops
  // The client's address as the socket reports it ("10.0.0.7", "::1"); empty for a request
  // made inside this process (tests, the manager's own calls).
  std::string peer;
  // Who made the request, for the event log: "local", "operator from <address>",
  // "token <name>", or empty for a reader. Set by the API before a handler runs.
  std::string actor;

  // First header of that name (any letter case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // First query parameter of that name; empty optional when absent.
  [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
  // The value of the cookie of that name in the Cookie headers; empty optional when absent.
  [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, sent first and then body: a large text shared with other answers, which
  // the server writes as it is and never copies.
  std::shared_ptr<const std::string> shared;
  std::string body;

  // The whole body as sent (a copy, for tests and small answers).
  [[nodiscard]] std::string content() const { return shared ? *shared + body : body; }

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  void set(std::string name, std::string value);
  static HttpResponse text(int status, std::string body);
};

// Splits a request target into its decoded path and query parameters; false when the
// percent-encoding is broken.
bool parseTarget(std::string_view target, std::string& path,
                 std::vector<std::pair<std::string, std::string>>& query);

// Fills target, rawPath, path and query from a request target; false when the
// percent-encoding is broken (path then holds the raw path).
bool setTarget(HttpRequest& r, std::string_view target);

// Percent-decodes one path segment; empty optional when the encoding is broken.
[[nodiscard]] std::optional<std::string> unescapeSegment(std::string_view segment);

// The standard origin rule: a request with an Origin header naming a host (and port) other
// than its Host header is cross-site. No Origin header is same-site.
[[nodiscard]] bool crossOrigin(const HttpRequest& r);

}  // namespace corvane
