/*
 * Folds, replaces, trims, escapes and repairs text held as bytes, keeping no state between calls.
 * The functions that must see whole characters share one strict UTF-8 decoder and advance by the
 * length it reports. A bad byte has length 1, so quoted and validUTF8 handle it alone and resume
 * at the next byte, while trimSpace takes it for text and stops there.
 */
#include "base/strings.h"

#include <cstdio>

namespace base {

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above and fall outside this range, so UTF-8 text
    // keeps its length and stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving pos, and the loop would never
  // end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search resumes behind the match in the source, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

int decodeUTF8(std::string_view s, std::size_t i, std::size_t* len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The first byte is read before any bounds check: i must be below s.size().
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  int need;
  int cp;
  int min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; 80 to BF are
  // continuation bytes and cannot begin a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // i + need is the index of the last byte, so a sequence cut off by the end of the text is
  // invalid.
  if (i + static_cast<std::size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects what the bit pattern alone lets through: E0 80 80 decodes to 0, below the 0x800
  // minimum of three bytes, and ED A0 80 to the surrogate D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = static_cast<std::size_t>(need) + 1;
  return cp;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool isUnicodeSpace(int cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Printable as the quoting rule sees it: graphic characters and the ASCII space.
bool isPrintable(int cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp < 0x7F) return true;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xF0000) return false;  // private use planes
  if (isUnicodeSpace(cp)) return false;
  return true;
}

}  // namespace

std::string countOf(unsigned long long n, std::string_view noun) {
  std::string text = std::to_string(n) + " " + std::string(noun);
  if (n != 1) text += 's';
  return text;
}

std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    int cp = decodeUTF8(s, start, &len);
    if (cp < 0 || !isUnicodeSpace(cp)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    std::size_t len;
    int cp = decodeUTF8(s, k, &len);
    // A stray continuation byte after a space makes k land on the space, whose length 1 does not
    // reach end; the loop stops and the byte is kept.
    if (cp < 0 || k + len != end || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    int cp = decodeUTF8(s, i, &len);
    if (cp < 0) {
      // Without the unsigned cast a negative char would be sign-extended and print as eight hex
      // digits.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", cp);
          }
          out += buf;
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // A failed decode leaves len at 1, so each bad byte gets its own U+FFFD: the cut-off pair E2
    // 82 yields two.
    if (static_cast<unsigned char>(s[i]) < 0x80 || decodeUTF8(s, i, &len) >= 0) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

}  // namespace base
