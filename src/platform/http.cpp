#include "platform/http.h"

#include "base/strings.h"
#include "base/version.h"

namespace platform {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string userAgent() { return std::string("tagmend/") + base::kVersion; }

void addHeaderLine(Headers& headers, std::string_view line) {
  if (line.empty()) return;
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    headers.back().second.append(" ").append(trimBlanks(line));
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                         std::string(trimBlanks(line.substr(colon + 1))));
  }
}

std::optional<std::int64_t> parseContentLength(std::string_view text) {
  text = trimBlanks(text);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equalFold(key, name)) return value;
  }
  return {};
}

}  // namespace platform
