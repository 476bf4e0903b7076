/*
 * Checks that quoted escapes control characters, stray bytes and unprintable code points but keeps
 * printable UTF-8, and that trimSpace strips Unicode spaces too.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace {

TEST(Quoted, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string input;
    const char* want;
  };
  // The length is passed where the text begins with NUL, which would otherwise end it at once.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, base::quoted(c.input));
  }
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaces) {
  EXPECT_EQ("/a b", base::trimSpace(" \t/a b\r\n"));
  EXPECT_EQ("x", base::trimSpace("\xC2\xA0x\xE3\x80\x80"));
  EXPECT_EQ("", base::trimSpace("   "));
  // A byte that is not UTF-8 is no space and stops the trimming.
  EXPECT_EQ("\xFFx\xFF", base::trimSpace(" \xFFx\xFF "));
}

}  // namespace
