/*
 * Byte-based text helpers that do not depend on the locale. Case changes and comparisons touch
 * only ASCII letters, and bytes from 0x80 up pass through unchanged, so UTF-8 text stays intact.
 */
#include "common/strings.hpp"

#include <fmt/format.h>

namespace corvane {

// Returns a view into the caller's text, which must outlive it. For "  ab " b is 2 and e is 3,
// giving substr(2, 2); text of blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string toLower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string toUpper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    // After a trailing separator start equals s.size(), which substr accepts, giving the final
    // empty piece: "a,,b," splits into "a", "", "b" and "".
    start = p + 1;
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Folding never changes a length, so unequal sizes settle the answer early and make b[i] valid for
// each i. Non-ASCII letters must match byte for byte.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string quoteGo(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\a':
        r += "\\a";
        break;
      case '\b':
        r += "\\b";
        break;
      case '\f':
        r += "\\f";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\v':
        r += "\\v";
        break;
      default:
        // Control characters without a short escape become two hex digits, so byte 0x1b is written
        // as \x1b and cannot reach a terminal raw.
        if (c < 0x20 || c == 0x7f) {
          r += fmt::format("\\x{:02x}", c);
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  r += '"';
  return r;
}

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 of "é"
  // count once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace corvane
