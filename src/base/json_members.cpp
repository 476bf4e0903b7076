/*
 * Splits the text of a JSON object into its members without building a tree. objectMembers has
 * isJSON check the whole text once; after that the skip functions step over names and values by
 * index with few checks of their own, because they count on well-formed input. Names are decoded
 * through unquoteJSON, while values stay views into the caller's text, which must outlive them.
 */
#include "base/json_members.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace base {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// The index just past the string literal that starts at i.
std::size_t skipString(std::string_view text, std::size_t i) {
  // A backslash takes the next byte with it, so that an escaped quotation mark does not end the
  // literal: for "a\"b" at index 0 the result is 6.
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

// The index just past the value that starts at i; the text is known to be well-formed.
std::size_t skipValue(std::string_view text, std::size_t i) {
  char c = text[i];
  if (c == '"') return skipString(text, i);
  if (c != '{' && c != '[') {
    while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
           text[i] != ']') {
      ++i;
    }
    return i;
  }
  // Both kinds of bracket share one counter, which is enough in text known to balance. Strings are
  // skipped whole, so that a bracket inside one does not count.
  int depth = 0;
  while (i < text.size()) {
    c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

}  // namespace

bool isJSON(std::string_view text) {
  // The parser skips a byte order mark at the start; a message line may not carry one.
  if (withoutByteOrderMark(text).size() != text.size()) return false;
  return !nestsTooDeep(text) && nlohmann::json::accept(text.begin(), text.end());
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

std::optional<std::vector<JSONMember>> objectMembers(std::string_view text) {
  std::size_t i = skipSpace(text, 0);
  // The end test must come before text[i] is read. isJSON comes last, so that text beginning with
  // anything but a brace is refused without a parse.
  if (i == text.size() || text[i] != '{' || !isJSON(text)) return std::nullopt;
  std::vector<JSONMember> members;
  i = skipSpace(text, i + 1);
  if (text[i] == '}') return members;
  for (;;) {
    std::size_t nameEnd = skipString(text, i);
    std::string name = unquoteJSON(text.substr(i, nameEnd - i));
    std::size_t start = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past the colon
    std::size_t end = skipValue(text, start);
    members.push_back({std::move(name), text.substr(start, end - start)});
    i = skipSpace(text, end);
    if (text[i] != ',') return members;
    i = skipSpace(text, i + 1);
  }
}

std::string unquoteJSON(std::string_view raw) {
  if (raw.size() < 2) return {};
  std::string_view inner = raw.substr(1, raw.size() - 2);
  // Without a backslash the bytes already are the text, and the parser is spared; it runs for
  // escapes alone, and a literal it refuses gives an empty string.
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  nlohmann::json value = nlohmann::json::parse(raw.begin(), raw.end(), nullptr, false);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::size_t> fieldFor(std::string_view member,
                                    std::span<const std::string_view> names) {
  // The exact pass runs over all names first: with the names "ID" and "id", the member "id" gives
  // 1, not 0.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (member == names[i]) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (equalFold(member, names[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> lastMember(const std::vector<JSONMember>& members,
                                           std::string_view name) {
  std::optional<std::string_view> found;
  for (const JSONMember& m : members) {
    if (m.name == name) found = m.value;
  }
  return found;
}

}  // namespace base
