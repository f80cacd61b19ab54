/*
 * Builds the answers handlers return and decodes the bodies they receive. Both writeJSON overloads
 * share one template and errorJSON goes through writeJSON, so refusals from decodeBody and
 * boolField carry the same headers as a success. rawJSON sets those headers itself, so a change to
 * them belongs in both places.
 */
#include "api/respond.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/strings.hpp"

namespace corvane::api {
namespace {

// Taking either JSON type spares ordered values a conversion to json, which would sort their keys.
template <typename Json>
HttpResponse jsonAnswer(int status, const Json& value) {
  HttpResponse res;
  res.status = status;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "*");
  res.body = encodeJSON(value) + "\n";
  return res;
}

}  // namespace

HttpResponse writeJSON(int status, const nlohmann::json& value) {
  return jsonAnswer(status, value);
}

HttpResponse writeJSON(int status, const nlohmann::ordered_json& value) {
  return jsonAnswer(status, value);
}

HttpResponse rawJSON(int status, std::string encoded) {
  HttpResponse res;
  res.status = status;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Access-Control-Allow-Origin", "*");
  encoded += '\n';
  res.body = std::move(encoded);
  return res;
}

HttpResponse errorJSON(int status, std::string_view msg) {
  return writeJSON(status, nlohmann::json{{"error", {{"message", std::string(msg)}}}});
}

std::optional<bool> boolField(const nlohmann::json& body, const char* key, HttpResponse& err) {
  // The const operator[] requires an existing key, so contains must come first. A body that is not
  // an object counts as absent.
  if (!body.is_object() || !body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_boolean()) {
    err = errorJSON(
        400, fmt::format("malformed body: json: cannot unmarshal {} into field {} of type bool",
                         jsonTypeName(body[key]), key));
    return std::nullopt;
  }
  return body[key].get<bool>();
}

std::expected<nlohmann::json, HttpResponse> decodeBody(const HttpRequest& r, size_t limit) {
  auto refuse = [](std::string_view why) {
    return std::unexpected(errorJSON(400, fmt::format("malformed body: {}", why)));
  };
  // A body of exactly limit bytes still passes.
  if (r.bodyTooLarge || r.body.size() > limit) return refuse("http: request body too large");
  if (trim(r.body).empty()) return refuse("EOF");
  auto j = decodeJSON(r.body);
  if (!j) return refuse(j.error().message());
  return std::move(*j);
}

std::string jsonErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // The first "] " ends the prefix: in "[x.101] bad" it is at 6, so the text from 8, "bad",
  // remains.
  auto pos = what.find("] ");
  return pos == std::string::npos ? what : what.substr(pos + 2);
}

}  // namespace corvane::api
