/*
 * Walks a text one decoded character at a time and either copies its bytes or appends a printable
 * escape, with a sorted table of ranges telling which characters are format characters.
 */
#include "cli/terminal.h"

#include <cstdio>

#include "base/strings.h"

namespace cli {
namespace {

struct Range {
  int first;
  int last;
};

// Unicode's format characters (general category Cf), as of Unicode 15.1.
constexpr Range kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// kFormat must stay in ascending order, since the search gives up at the first range that starts
// beyond cp: 0x2010 lies after 0x200F and before 0x202A, so the answer is false.
bool isFormat(int cp) {
  for (const Range& range : kFormat) {
    if (cp < range.first) return false;
    if (cp <= range.last) return true;
  }
  return false;
}

}  // namespace

std::string forTerminal(std::string_view outside) {
  std::string shown;
  shown.reserve(outside.size());
  char escape[16];
  for (std::size_t i = 0; i < outside.size();) {
    std::size_t len = 1;
    int cp = base::decodeUTF8(outside, i, &len);
    // Tested first, as there is no code point to compare; the raw byte is shown instead.
    if (cp < 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(outside[i]));
      shown += escape;
    } else if (cp == '\n') {
      shown += "\\n";
    } else if (cp == '\r') {
      shown += "\\r";
    } else if (cp == '\t') {
      shown += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", cp);
      shown += escape;
    } else if ((cp >= 0x80 && cp <= 0x9F) || isFormat(cp)) {
      std::snprintf(escape, sizeof escape, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
      shown += escape;
    } else {
      shown.append(outside.substr(i, len));
    }
    i += len;
  }
  return shown;
}

}  // namespace cli
