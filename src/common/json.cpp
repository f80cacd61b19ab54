#include "common/json.hpp"

namespace corvane {

std::string encodeJSON(const Json& j, int indent) {
  return escapeHTML(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

std::string encodeJSON(const nlohmann::ordered_json& j, int indent) {
  return escapeHTML(j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string escapeHTML(std::string_view raw) {
  // Outside strings JSON holds none of these characters, so replacing them everywhere only
  // touches string contents.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Plain printable ASCII without the characters JSON or the HTML escaping rewrite.
bool plain(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&')
      return false;
  }
  return true;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view v) {
  if (plain(v)) {
    out += '"';
    out += v;
    out += '"';
    return;
  }
  // Rare: control characters, non-ASCII text or invalid UTF-8 go the library's way, so the
  // result is byte for byte what a whole-document encoding gives.
  out += encodeJSON(Json(std::string(v)));
}

Result<> checkJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return fail("json: nesting deeper than {} levels", maxDepth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

namespace {

template <typename Doc>
Result<Doc> decode(std::string_view text) {
  if (auto deep = checkJSONDepth(text); !deep) return fail(deep.error());
  Doc j = Doc::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  // Parse again with exceptions only to learn the reason; the error path is rare. Not only
  // syntax errors land here: a number too large for a double ("1e999") throws out_of_range.
  try {
    Doc ignored = Doc::parse(text.begin(), text.end());
    (void)ignored;
  } catch (const typename Doc::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> after "] "
    auto p = what.find("] ");
    return fail("{}", p == std::string::npos ? what : what.substr(p + 2));
  }
  return fail("invalid JSON");
}

}  // namespace

Result<Json> decodeJSON(std::string_view text) {
  return decode<Json>(text);
}

Result<nlohmann::ordered_json> decodeOrderedJSON(std::string_view text) {
  return decode<nlohmann::ordered_json>(text);
}

std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace corvane
