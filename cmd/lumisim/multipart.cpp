/*
 * Splits an in-memory form body into its named parts. parseMultipart takes the boundary from the
 * Content-Type header, then walks the body from one delimiter to the next, using the same
 * parameter reader for that header and for each part's Content-Disposition. Parts are returned
 * only once the closing delimiter is reached; a body that ends earlier is an error, even if some
 * parts were already read.
 */
#include "multipart.hpp"

#include <optional>

#include "common/strings.hpp"

namespace corvane::lumisim {
namespace {

constexpr std::string_view kCRLF = "\r\n";

// Reads the parameters of a header value such as `form-data; name="file"; filename="a.bin"`
// and returns the one named key (compared without regard to case), unquoted.
std::optional<std::string> headerParam(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(value.substr(i, eq - i));
    std::string v;
    size_t j = eq + 1;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      // The search resumes at the closing quote, so a semicolon inside the quotes does not start a
      // new parameter.
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      v = std::string(trim(value.substr(j, i == std::string_view::npos ? i : i - j)));
    }
    if (equalFold(name, key)) return v;
  }
  return std::nullopt;
}

std::string baseName(std::string_view path) {
  auto p = path.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// The Content-Disposition header among a part's header lines.
std::string disposition(std::string_view headers) {
  for (const auto& line : split(headers, '\n')) {
    std::string_view l = trim(line);
    auto colon = l.find(':');
    if (colon != std::string_view::npos &&
        equalFold(trim(l.substr(0, colon)), "content-disposition"))
      return std::string(trim(l.substr(colon + 1)));
  }
  return "";
}

}  // namespace

Result<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
  std::string_view media = trim(contentType.substr(0, contentType.find(';')));
  if (!equalFold(media, "multipart/form-data"))
    return fail("request Content-Type isn't multipart/form-data");
  auto boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return fail("no multipart boundary param in Content-Type");
  const std::string delim = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it is left out of the part's
  // content.
  const std::string nextDelim = std::string(kCRLF) + delim;

  size_t pos = 0;
  if (!body.starts_with(delim)) {
    pos = body.find(nextDelim);
    if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
    pos += kCRLF.size();
  }
  std::vector<FormPart> parts;
  for (;;) {
    // On each pass pos is at the first dash of a delimiter. Two more dashes right after it mark
    // the end of the form, and whatever follows is ignored.
    size_t at = pos + delim.size();
    if (body.substr(at, 2) == "--") return parts;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != kCRLF)
      return fail("multipart: NextPart: bad delimiter line after boundary {}", quoteGo(*boundary));
    size_t headersStart = at + 2;
    // A part without headers has its blank line at once, so only 2 bytes separate it from the
    // content instead of 4. With boundary x and a body starting "--x", CRLF, CRLF, "hi",
    // headersStart and headersEnd are both 5 and the content starts at 7.
    size_t headersEnd =
        body.substr(headersStart, 2) == kCRLF ? headersStart : body.find("\r\n\r\n", headersStart);
    if (headersEnd == std::string_view::npos) return fail("multipart: NextPart: EOF");
    size_t contentStart = headersEnd + (headersEnd == headersStart ? 2 : 4);
    size_t contentEnd = body.find(nextDelim, contentStart);
    if (contentEnd == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF");

    std::string disp = disposition(body.substr(headersStart, headersEnd - headersStart));
    auto name = headerParam(disp, "name");
    // A part that names no form field is not part of the form.
    if (equalFold(trim(std::string_view(disp).substr(0, disp.find(';'))), "form-data") && name &&
        !name->empty()) {
      auto filename = headerParam(disp, "filename");
      parts.push_back({*name, filename ? baseName(*filename) : "",
                       std::string(body.substr(contentStart, contentEnd - contentStart))});
    }
    // Stepping over the line break puts pos on the delimiter that ended this part, which also
    // opens the next one or closes the form.
    pos = contentEnd + kCRLF.size();
  }
}

}  // namespace corvane::lumisim
