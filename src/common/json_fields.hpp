// Strict readers for the fields of typed JSON records (from_json of records that come
// from outside: device answers, request bodies, stored documents).
//
// A missing key or null leaves the field as it is. A value of the wrong kind throws
// nlohmann::json::type_error with "json: cannot unmarshal <what> into field <key> of type
// <type>", the text the API turns into 400 "malformed body: …"; callers that decode
// records catch nlohmann::json::exception.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::jsonfields {

using Json = nlohmann::json;

[[noreturn]] void wrongKind(const Json& v, std::string_view key, std::string_view type);

// A whole number (integer, or a float without a fraction) within [min, max]; anything
// else is the wrong kind for an "int" field.
[[nodiscard]] int64_t wholeNumber(const Json& v, std::string_view key, int64_t min, int64_t max);

[[nodiscard]] std::optional<int64_t> optInt(const Json& j, const char* key);
void readInt(const Json& j, const char* key, int64_t& out);
void readInt(const Json& j, const char* key, int& out);
void readString(const Json& j, const char* key, std::string& out);
void readBool(const Json& j, const char* key, bool& out);
// Throws unless j is an object; `what` names the record in the message.
void requireObject(const Json& j, const char* what);

// A list of records or values, each read with its own from_json; `type` names the list
// in the message ("list", "[]int").
template <typename T>
void readList(const Json& j, const char* key, std::vector<T>& out, std::string_view type = "list") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) wrongKind(*it, key, type);
  for (const auto& e : *it) out.push_back(e.get<T>());
}

}  // namespace corvane::jsonfields
