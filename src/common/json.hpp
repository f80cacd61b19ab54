// JSON helpers over nlohmann::json (whose objects keep their keys in byte order).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace corvane {

using Json = nlohmann::json;

// Compact JSON (indent < 0) or indented JSON, with <, > and & written as \u003c, \u003e and
// \u0026 (and U+2028/U+2029 escaped), so a document can be embedded in a page safely.
// Invalid UTF-8 in strings is replaced rather than thrown about.
[[nodiscard]] std::string encodeJSON(const Json& j, int indent = -1);
// The same for documents whose keys keep the order they were written in (typed records).
[[nodiscard]] std::string encodeJSON(const nlohmann::ordered_json& j, int indent = -1);

// Rewrites <, >, & and U+2028/U+2029 in already encoded JSON text as \u escapes.
[[nodiscard]] std::string escapeHTML(std::string_view encoded);

// Strict decoding: exactly one JSON value, white space around it allowed, nothing else.
// Errors carry the parser's position and reason, never an exception.
[[nodiscard]] Result<Json> decodeJSON(std::string_view text);

// Name of a JSON value's type for messages: "string", "number", "object", ...
[[nodiscard]] std::string jsonTypeName(const Json& j);

}  // namespace corvane
