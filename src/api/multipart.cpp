/*
 * Extracts the boundary from a Content-Type header and cuts a form body into parts at that
 * boundary. parseForm walks from delimiter to delimiter and copies only the names; each part's
 * content is a view, so the body must outlive the parts.
 */
#include "api/multipart.hpp"

#include "common/strings.hpp"

namespace corvane::api {

namespace {

// The value of param in a header's parameters (name="x"; filename="y"), unquoted.
std::string paramOf(std::string_view header, std::string_view param) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    std::string_view item = trim(
        header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? header.size() : semi + 1;
    auto eq = item.find('=');
    // Items without "=" are passed over, such as the leading "form-data" of a Content-Disposition
    // value.
    if (eq == std::string_view::npos) continue;
    if (toLower(std::string(trim(item.substr(0, eq)))) != param) continue;
    std::string_view v = trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      // Runs between the quotes. The i + 2 bound below keeps an escape from consuming the closing
      // quote, so a lone backslash just before it is kept as text.
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // Only \" and \\ are escapes: a Windows path's backslashes stay as sent.
        if (v[i] == '\\' && i + 2 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return {};
}

}  // namespace

Result<std::string> formBoundary(std::string_view contentType) {
  auto semi = contentType.find(';');
  if (toLower(std::string(trim(contentType.substr(0, semi)))) != "multipart/form-data")
    return fail("request Content-Type isn't multipart/form-data");
  std::string b =
      semi == std::string_view::npos ? "" : paramOf(contentType.substr(semi + 1), "boundary");
  if (b.empty() || b.size() > 200) return fail("no multipart boundary param in Content-Type");
  return b;
}

Result<std::vector<FormPart>> parseForm(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  // Whatever precedes the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
  for (;;) {
    // At the top of each round pos is at the "--" of a delimiter, and the two characters after it
    // decide between the end of the form and another part.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return fail("multipart: NextPart: bad delimiter line");
    pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return fail("multipart: NextPart: EOF");
    FormPart part;
    for (std::string_view head = body.substr(pos, headEnd - pos); !head.empty();) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (toLower(std::string(trim(line.substr(0, colon)))) != "content-disposition") continue;
      std::string_view value = line.substr(colon + 1);
      part.name = paramOf(value, "name");
      part.filename = paramOf(value, "filename");
    }
    const size_t start = headEnd + 4;
    // The part ends at the first delimiter line: the delimiter followed by "--" or CRLF.
    const std::string ender = "\r\n" + delim;
    // With boundary "ab", content holding CRLF and "--abc" does not end the part: the "c" after
    // the delimiter is neither "--" nor CRLF, so the search goes on.
    size_t end = body.find(ender, start);
    while (end != std::string_view::npos) {
      auto after = body.substr(end + ender.size(), 2);
      if (after == "--" || after == "\r\n") break;
      end = body.find(ender, end + 1);
    }
    // Reaching the end of the body without a delimiter rejects the whole form, including the parts
    // already read.
    if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
    part.content = body.substr(start, end - start);
    parts.push_back(std::move(part));
    // Skips only the CRLF, which belongs to the delimiter and not to the content, so pos is where
    // the next round expects it.
    pos = end + 2;
  }
}

}  // namespace corvane::api
