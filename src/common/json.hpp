// JSON helpers over nlohmann::json (whose objects keep their keys in byte order).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

using Json = nlohmann::json;

// Compact JSON (indent < 0) or indented JSON, with <, > and & written as \u003c, \u003e and
// \u0026 (and U+2028/U+2029 escaped), so a document can be embedded in a page safely.
// Invalid UTF-8 in strings is replaced rather than thrown about.
[[nodiscard]] std::string encodeJSON(const Json& j, int indent = -1);
// The same for documents whose keys keep the order they were written in (typed records).
[[nodiscard]] std::string encodeJSON(const nlohmann::ordered_json& j, int indent = -1);

// Appends v as a JSON string exactly as encodeJSON writes it: for encoders that write a
// document straight into text instead of building a tree first.
void appendJSONString(std::string& out, std::string_view v);

// Rewrites <, >, & and U+2028/U+2029 in already encoded JSON text as \u escapes.
[[nodiscard]] std::string escapeHTML(std::string_view encoded);

// Arrays and objects nest at most this deep in any JSON taken from outside. The library
// copies and compares documents recursively, so a body nested 100,000 deep would overflow
// the stack long after it was parsed.
inline constexpr int kMaxJSONDepth = 256;

// Fails ("json: nesting deeper than 256 levels") when arrays and objects in the text nest
// deeper than maxDepth. Brackets inside strings do not count. Runs before any parse of
// outside text; it does not check that the text is otherwise valid.
[[nodiscard]] Result<> checkJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

// Strict decoding: exactly one JSON value, white space around it allowed, nothing else,
// nested at most kMaxJSONDepth deep. Errors carry the parser's position and reason, never
// an exception.
[[nodiscard]] Result<Json> decodeJSON(std::string_view text);
// The same into a document that keeps its keys in the order they were written.
[[nodiscard]] Result<nlohmann::ordered_json> decodeOrderedJSON(std::string_view text);

// Name of a JSON value's type for messages: "string", "number", "object", ...
[[nodiscard]] std::string jsonTypeName(const Json& j);

}  // namespace corvane
