/*
 * Compares, merges, masks and prints free-form JSON by recursion over the tree, keeping no mutable
 * state between calls. For Diff, walk pairs up two trees and records a Change at each leaf whose
 * textForm differs; Label later renders that change for people. Merge and mergeValue call each
 * other level by level, with mergeArray handling lists. Both redactors rest on isSecret and on
 * paths spelt as walk spells them. versionLess stands apart and compares parsed number triples.
 */
#include "devclient/documents.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "common/strings.hpp"

namespace corvane::devclient {
namespace {

// ---- numbers ---------------------------------------------------------------------------

// The shortest decimal digits that read back to v, and the decimal exponent of the first.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero
  int exp = 0;         // v = 0.d1d2d3… × 10^(exp+1)
};

// Called without a precision, to_chars gives the fewest digits that read back to v; its scientific
// text is then taken apart. 1500 comes out as "1.5e+03", which leaves digits "15" and exp 3.
Digits shortestDigits(double v) {
  Digits d;
  if (v == 0) {  // -0 too: it is the same value as 0
    d.digits = "0";
    return d;
  }
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view s(buf.data(), ec == std::errc() ? static_cast<size_t>(end - buf.data()) : 0);
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  if (e != std::string_view::npos) {
    std::string_view x = s.substr(e + 1);
    // from_chars does not accept a leading plus sign and would leave exp at 0.
    if (!x.empty() && x.front() == '+') x.remove_prefix(1);
    std::from_chars(x.data(), x.data() + x.size(), d.exp);
  }
  return d;
}

// Digits laid out without an exponent: 123456, 0.0001, 2.5, 1000000.
std::string plain(const Digits& d) {
  // The exponent decides where the point falls. 0.0001 has digits "1" and exp -4, so three zeros
  // go in front; 1000000 has digits "1" and exp 6, so six zeros follow; 2.5 has digits "25" and
  // exp 0, so the point goes after the first digit.
  std::string out = d.negative ? "-" : "";
  int n = static_cast<int>(d.digits.size());
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += d.digits;
  } else if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exp + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<size_t>(d.exp + 1));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.exp + 1));
  }
  return out;
}

// Digits in exponent form with a sign and at least two exponent digits: 1e+06, 1.5e-05.
std::string exponent(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += fmt::format("e{}{:02d}", d.exp < 0 ? '-' : '+', d.exp < 0 ? -d.exp : d.exp);
  return out;
}

double numberOf(const Json& v) {
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  return v.get<double>();
}

// The general form: plain unless the exponent is below -4 or 6 and above.
std::string generalForm(double v) {
  Digits d = shortestDigits(v);
  return d.exp < -4 || d.exp >= 6 ? exponent(d) : plain(d);
}

// ---- leaves ----------------------------------------------------------------------------

bool equal(const Json& x, const Json& y) { return textForm(x) == textForm(y); }

std::string render(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "unset";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      double n = numberOf(v);
      // Whole numbers bypass the exponent form here, so a label shows 1000000 where textForm, used
      // for comparing, gives 1e+06.
      if (n == std::trunc(n)) return plain(shortestDigits(n));
      return generalForm(n);
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return s.empty() ? "\"\"" : s;
    }
    default:
      return textForm(v);
  }
}

// ---- Diff ------------------------------------------------------------------------------

const Json kNull;

// Top-level keys get no leading dot. Diff and RedactDocument both build their paths here, so
// isSecret judges the same text in either.
std::string childKey(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Descends while both sides are the same kind of container and appends to out only at leaves or
// where the kinds differ.
void walk(const std::string& path, const Json& x, const Json& y, std::vector<Change>& out) {
  // A missing side against an object or list counts as an empty one of the same kind.
  if (x.is_null() != y.is_null()) {
    const Json& other = x.is_null() ? y : x;
    if (other.is_object() || other.is_array()) {
      const Json empty = other.is_object() ? Json::object() : Json::array();
      // Both sides are now the same kind, so the nested call goes straight to the matching branch
      // below. An empty container against null therefore adds nothing.
      x.is_null() ? walk(path, empty, y, out) : walk(path, x, empty, out);
      return;
    }
  }
  if (x.is_object() && y.is_object()) {
    // Both maps are in byte order: step through their union in one pass.
    auto a = x.begin(), b = y.begin();
    while (a != x.end() || b != y.end()) {
      // The end checks come first because key() must not be called on an end iterator. With keys
      // a, c against b, c, the steps are a against null, null against b, then c against c.
      if (b == y.end() || (a != x.end() && a.key() < b.key())) {
        walk(childKey(path, a.key()), a.value(), kNull, out);
        ++a;
      } else if (a == x.end() || b.key() < a.key()) {
        walk(childKey(path, b.key()), kNull, b.value(), out);
        ++b;
      } else {
        walk(childKey(path, a.key()), a.value(), b.value(), out);
        ++a;
        ++b;
      }
    }
    return;
  }
  if (x.is_array() && y.is_array()) {
    size_t n = std::max(x.size(), y.size());
    // Positions past the shorter list count as null: [1, 2] against [1] gives one change at "[1]",
    // from 2 to null.
    for (size_t i = 0; i < n; ++i)
      walk(fmt::format("{}[{}]", path, i), i < x.size() ? x[i] : kNull, i < y.size() ? y[i] : kNull,
           out);
    return;
  }
  if (!equal(x, y)) out.push_back(Change{path, x, y});
}

// ---- Merge -----------------------------------------------------------------------------

Json mergeValue(const Json& base, const Json& patch);

Json mergeArray(const Json& base, const Json& patch) {
  // An empty patch list holds no object either, so it replaces the base list with an empty one.
  bool objects = std::any_of(patch.begin(), patch.end(), [](const Json& e) { return e.is_object(); });
  if (!objects) return patch;
  Json out = Json::array();
  size_t n = std::max(base.size(), patch.size());
  // Patch [7, {"a": 1}] on base [{"b": 2}, {"c": 3}, 9] gives [7, {"a": 1, "c": 3}, 9]: 7
  // replaces, the objects merge and the trailing 9 stays.
  for (size_t i = 0; i < n; ++i) {
    if (i >= patch.size())
      out.push_back(base[i]);
    else if (i < base.size() && patch[i].is_object())
      out.push_back(mergeValue(base[i], patch[i]));
    else
      out.push_back(patch[i]);
  }
  return out;
}

Json mergeValue(const Json& base, const Json& patch) {
  // Both sides must be objects before Merge is called: it takes any other base as empty and
  // ignores any other patch, so a change of type would not replace the value.
  if (base.is_object() && patch.is_object()) return Merge(base, patch);
  if (base.is_array() && patch.is_array()) return mergeArray(base, patch);
  return patch;
}

// ---- secrets ---------------------------------------------------------------------------

// The path or one of its ancestors (the text before any "." or "[") names a secret.
bool underSecret(std::string_view path) {
  if (isSecret(path)) return true;
  // Needed because walk descends below a secret key, and the leaf's own path no longer ends like a
  // secret. For "wifi.pwd.old" the cut at the second dot leaves "wifi.pwd", which matches.
  for (size_t i = 0; i < path.size(); ++i)
    if ((path[i] == '.' || path[i] == '[') && isSecret(path.substr(0, i))) return true;
  return false;
}

Json redactValue(const std::string& path, const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [key, child] : v.items()) {
      std::string p = childKey(path, key);
      // The key is tested before its value is entered, so a secret object or list is masked whole
      // and its shape does not show. Nothing below a secret is visited, which is why isSecret
      // suffices here without underSecret.
      out[key] = isSecret(p) ? Json(kMasked) : redactValue(p, child);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (size_t i = 0; i < v.size(); ++i) out.push_back(redactValue(fmt::format("{}[{}]", path, i), v[i]));
    return out;
  }
  return v;
}

// ---- versions --------------------------------------------------------------------------

using Semver = std::tuple<uint64_t, uint64_t, uint64_t>;

uint64_t leadingNumber(std::string_view part) {
  uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap round and make a huge
    // number compare as a small one.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::numeric_limits<uint64_t>::max();
    n = n * 10 + d;
  }
  return n;
}

Semver parseSemver(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  // Parts the text does not supply keep this zero.
  std::array<uint64_t, 3> parts{};
  for (size_t i = 0; i < 3 && !text.empty(); ++i) {
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    parts[i] = leadingNumber(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace

// Meant for comparing and showing, not for reading back: strings carry no quotes, so ["a b"] and
// ["a", "b"] both give "[a b]". Changing this form changes which leaves Diff reports.
std::string textForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return generalForm(numberOf(v));
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += textForm(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, child] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += textForm(child);
      }
      return out + "]";
    }
    // Null lands here, and so would nlohmann's binary and discarded values.
    default:
      return "<nil>";
  }
}

std::string Change::Label() const {
  return fmt::format("{}: {} \u2192 {}", Path, render(From), render(To));
}

void to_json(Json& j, const Change& c) { j = Json{{"path", c.Path}, {"from", c.From}, {"to", c.To}}; }

void from_json(const Json& j, Change& c) {
  // Clears whatever a reused Change held, so that keys missing from j do not leave old values
  // behind.
  c = Change{};
  // A null path is treated like a missing one; without the check get_to would throw on it.
  if (auto it = j.find("path"); it != j.end() && !it->is_null()) it->get_to(c.Path);
  if (auto it = j.find("from"); it != j.end()) c.From = *it;
  if (auto it = j.find("to"); it != j.end()) c.To = *it;
}

Json Merge(const Json& base, const Json& patch) {
  // Works on a copy of the base, so keys the patch does not name come through untouched.
  Json out = base.is_object() ? base : Json::object();
  if (!patch.is_object()) return out;
  for (const auto& [key, value] : patch.items()) {
    auto it = out.find(key);
    if (it != out.end())
      *it = mergeValue(*it, value);
    else
      out[key] = value;
  }
  return out;
}

std::vector<Change> Diff(const Json& a, const Json& b) {
  std::vector<Change> out;
  walk("", a, b, out);
  // Key order level by level is not path order: walk visits everything under "a" before "a-b", yet
  // "a-b" sorts before "a.b" because "-" is the lower byte. Being stable, the sort keeps walk's
  // order where a dotted key and real nesting spell the same path.
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& x, const Change& y) { return x.Path < y.Path; });
  return out;
}

// Only the ending counts, with no regard to separators, so "wifipwd" matches as well as
// "wifi.pwd".
bool isSecret(std::string_view path) {
  std::string lower = toLower(path);
  return lower.ends_with("password") || lower.ends_with("pwd");
}

std::vector<Change> Redact(const std::vector<Change>& changes) {
  std::vector<Change> out = changes;
  for (auto& c : out) {
    // Changes elsewhere keep their values, and the path itself stays readable in each case.
    if (!underSecret(c.Path)) continue;
    c.From = kMasked;
    c.To = kMasked;
  }
  return out;
}

Json RedactDocument(const Json& document) { return redactValue("", document); }

// Tuples compare from the left, so a later part matters only when the earlier ones are equal:
// 2.9.0 is lower than 2.10.0.
bool versionLess(std::string_view a, std::string_view b) { return parseSemver(a) < parseSemver(b); }

}  // namespace corvane::devclient
