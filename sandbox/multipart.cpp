/*
 * Splits a multipart/form-data body into its parts and compares header texts without regard to
 * case. parseMultipart takes the boundary from the content type through headerParams, then walks
 * the body from one delimiter to the next and uses headerParams again on a part's
 * Content-Disposition line. Part data are views into the caller's body, so that body must outlive
 * the result. A body that breaks off before its closing delimiter gives no parts at all, not the
 * ones read so far.
 */
#include "multipart.h"

#include <algorithm>
#include <cctype>

namespace sandbox {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for b and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, hence the cast of a
           // possibly signed char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Parameters of a header value such as `form-data; name="file"; filename="a.pdf"`: a quoted
// value has its backslash escapes undone.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  // Whatever precedes the first semicolon, such as "form-data", is not a parameter and is skipped.
  size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    size_t eq = value.find('=', at);
    if (eq == std::string_view::npos) break;
    std::string name(trim(value.substr(at, eq - at)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string param;
    at = eq + 1;
    if (at < value.size() && value[at] == '"') {
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        // A backslash is dropped and the character after it is taken as is, so an escaped quote
        // does not end the value.
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        param += value[at];
      }
      // The search resumes at the closing quote, so a semicolon inside quotes does not split:
      // filename="a;b.pdf" gives a;b.pdf.
      at = value.find(';', at);
    } else {
      size_t end = value.find(';', at);
      param = std::string(trim(value.substr(at, end - at)));
      at = end;
    }
    params.emplace_back(std::move(name), std::move(param));
  }
  return params;
}

}  // namespace

std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body) {
  std::string boundary;
  for (auto& [name, value] : headerParams(contentType)) {
    if (name == "boundary") boundary = value;
  }
  if (boundary.empty()) return std::nullopt;
  const std::string delimiter = "--" + boundary;

  std::vector<FormPart> parts;
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return std::nullopt;
  for (;;) {
    at += delimiter.size();
    // Here `at` is just past a delimiter: "--" marks the closing one, a line break opens another
    // part, and anything else makes the body malformed.
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    size_t headersEnd = body.find("\r\n\r\n", at);
    if (headersEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view headers = body.substr(at, headersEnd - at);
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !equalsIgnoringCase(trim(line.substr(0, colon)), "content-disposition")) {
        continue;
      }
      for (auto& [name, value] : headerParams(line.substr(colon + 1))) {
        if (name == "name") part.name = value;
        if (name == "filename") part.filename = value;
      }
    }
    size_t dataStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, so "abc\r\n--X" with boundary X
    // yields the data "abc".
    size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = body.substr(dataStart, next - dataStart);
    parts.push_back(std::move(part));
    // Skips that line break, leaving `at` on the delimiter itself, as the top of the loop expects.
    at = next + 2;
  }
}

}  // namespace sandbox
