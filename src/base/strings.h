#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// ASCII letter case folding and comparison.
std::string toLowerASCII(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Every occurrence of `from` (non-empty) replaced by `to`, scanning left to right without
// overlaps.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string trimSpace(std::string_view s);

// A count and its noun, the noun with an "s" unless the count is one: "1 credit", "3 credits".
std::string countOf(unsigned long long n, std::string_view noun);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and bytes outside valid UTF-8, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable characters stay as they are.
std::string quoted(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets *len, or returns -1
// with *len = 1 for an invalid byte.
int decodeUTF8(std::string_view s, std::size_t i, std::size_t* len);

// Appends the UTF-8 form of the code point (at most U+10FFFF) to out.
void appendUTF8(std::string& out, std::uint32_t cp);

// The text with every byte outside valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view s);

}  // namespace base
