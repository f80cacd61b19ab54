/*
 * Reads single fields out of parsed JSON into typed variables and turns every mismatch into one
 * exception text. The readers look the key up, return early when it is absent or null, check the
 * kind, and assign last, so a throw leaves the target unchanged. Integer reads go through
 * wholeNumber, which does the range checks, and the failures raised here end in wrongKind, which
 * does not return.
 */
#include "common/json_fields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/json.hpp"

namespace corvane::jsonfields {

// A number is shown with its value, such as "number 3.5", because its kind alone would not explain
// why it was refused; other values show only their type name. 302 is the library's own id for a
// type mismatch.
void wrongKind(const Json& v, std::string_view key, std::string_view type) {
  std::string what = v.is_number() ? fmt::format("number {}", v.dump()) : jsonTypeName(v);
  throw Json::type_error::create(
      302, fmt::format("json: cannot unmarshal {} into field {} of type {}", what, key, type),
      nullptr);
}

int64_t wholeNumber(const Json& v, std::string_view key, int64_t min, int64_t max) {
  // is_number_integer() holds for unsigned values too: ask about those first.
  if (v.is_number_unsigned()) {
    // Compared while still unsigned: 18446744073709551615 cast first would become -1 and pass as a
    // valid integer.
    if (v.get<uint64_t>() > static_cast<uint64_t>(max)) wrongKind(v, key, "int");
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < min || i > max) wrongKind(v, key, "int");
    return i;
  }
  if (v.is_number_float()) {
    // Order matters: the fraction and range tests come before the cast, since casting a double
    // outside int64_t is undefined. 3.0 gives 3, while 3.5, 1e30 and NaN (unequal to itself) are
    // refused.
    double d = v.get<double>();
    // 2^63 is exactly representable; every whole double below it converts safely.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      wrongKind(v, key, "int");
    auto i = static_cast<int64_t>(d);
    if (i < min || i > max) wrongKind(v, key, "int");
    return i;
  }
  wrongKind(v, key, "int");
}

std::optional<int64_t> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return wholeNumber(*it, key, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max());
}

void readInt(const Json& j, const char* key, int64_t& out) {
  if (auto v = optInt(j, key)) out = *v;
}

// Passing the int limits down makes 2147483648 throw instead of wrapping in the cast.
void readInt(const Json& j, const char* key, int& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = static_cast<int>(
      wholeNumber(*it, key, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) wrongKind(*it, key, "string");
  out = it->get<std::string>();
}

void readBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_boolean()) wrongKind(*it, key, "bool");
  out = it->get<bool>();
}

// Call this before the readers: find on a non-object returns end(), so an array would otherwise
// look like a record with every key missing.
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) wrongKind(j, what, "object");
}

}  // namespace corvane::jsonfields
