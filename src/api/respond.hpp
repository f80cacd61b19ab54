// The conventions every API answer follows: JSON with the CORS header, one error body
// ({"error": {"message": ...}}), and request bodies decoded under a size limit.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace corvane::api {

inline constexpr size_t kMaxBody = 1 << 20;
inline constexpr size_t kSmallBody = 64 << 10;

// JSON answers: Content-Type application/json, the CORS header, the value and a newline,
// with <, > and & escaped.
[[nodiscard]] HttpResponse writeJSON(int status, const nlohmann::json& value);
[[nodiscard]] HttpResponse writeJSON(int status, const nlohmann::ordered_json& value);
// A JSON answer whose value is already encoded as writeJSON would (without the newline).
[[nodiscard]] HttpResponse rawJSON(int status, std::string encoded);
// {"error": {"message": msg}} through writeJSON.
[[nodiscard]] HttpResponse errorJSON(int status, std::string_view msg);

// Decodes the request body as one JSON value of at most `limit` bytes. On failure the
// response to send is returned instead (400 "malformed body: ...").
[[nodiscard]] std::expected<nlohmann::json, HttpResponse> decodeBody(const HttpRequest& r,
                                                                     size_t limit = kMaxBody);

// A decoder's message without the library's "[json.exception…] " prefix: the text after
// "malformed body: ".
[[nodiscard]] std::string jsonErrorText(const nlohmann::json::exception& e);

// The boolean body[key]: empty when absent or null; err set (400 "malformed body: ...")
// when it is not a boolean.
[[nodiscard]] std::optional<bool> boolField(const nlohmann::json& body, const char* key,
                                            HttpResponse& err);

}  // namespace corvane::api
