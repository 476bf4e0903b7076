/*
 * Checks that an API key is replaced both in plain text and in JSON values before they are shown.
 * The JSON route replaces the key in the encoded text and reads the result back, which explains
 * the sorted members, the rounded numbers and the fixed error object when the result is no longer
 * JSON.
 */
#include "base/redact.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A failed encoding becomes text in angle brackets, so a comparison shows the error message and
// needs no separate check.
std::string compactOrError(const base::Value& v) {
  base::Result<std::string> text = base::encodeJSON(v);
  return text ? *text : "<" + text.error().message() + ">";
}

base::Config withKey(std::string key) {
  base::Config config;
  config.APIKey = std::move(key);
  return config;
}

TEST(Redact, ReplacesEveryOccurrence) {
  EXPECT_EQ("a [REDACTED] b [REDACTED][REDACTED]", base::redact("a sk b sksk", "sk"));
  // Matches are taken from the left without overlap: the first two letters go and the third stays.
  EXPECT_EQ("[REDACTED]a", base::redact("aaa", "aa"));
  // An empty key would match at each position, so it must leave the text alone.
  EXPECT_EQ("unchanged sk", base::redact("unchanged sk", ""));
}

TEST(RedactedValue, EmptyKeyKeepsTheValueAsItIs) {
  base::Value record = base::Value::object();
  record["z"] = 1;
  record["a"] = 2;
  // The members stay in the order they were added, unlike in the tests with a key.
  EXPECT_EQ(R"({"z":1,"a":2})", compactOrError(base::redactedValue(withKey(""), record)));
}

TEST(RedactedValue, ReplacesTheKeyInItsEscapedForm) {
  struct Case {
    const char* key;
    std::string text;
    const char* want;
  };
  // JSON writes the key a"b with a backslash before its quote, so a search for the raw key would
  // miss it.
  const Case cases[] = {
      {"sk-1", "error with sk-1 inside", R"({"msg":"error with [REDACTED] inside","n":1})"},
      {"sk-1", "sk-1sk-1", R"({"msg":"[REDACTED][REDACTED]","n":1})"},
      {"a\"b", "x a\"b y", R"({"msg":"x [REDACTED] y","n":1})"},
      {"a\\b", "x a\\b y", R"({"msg":"x [REDACTED] y","n":1})"},
      {"<k&>", "x <k&> y", R"({"msg":"x [REDACTED] y","n":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    base::Value record = base::Value::object();
    record["n"] = 1;
    record["msg"] = c.text;
    EXPECT_EQ(c.want, compactOrError(base::redactedValue(withKey(c.key), record)));
  }
}

TEST(RedactedValue, SortsMembersAndTurnsNumbersIntoDoubles) {
  base::Value record = base::Value::object();
  // This is 2^53 + 1, which no double can hold; it comes back as 2^53.
  record["zeta"] = std::int64_t{9007199254740993};
  record["alpha"] = base::Value::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(R"({"alpha":{"x":2,"y":1},"zeta":9007199254740992})",
            compactOrError(base::redactedValue(withKey("unused"), record)));
}

TEST(RedactedValue, RenamesMembersThatHoldTheKey) {
  base::Value record = base::sortedObject({{"sk", "v"}});
  EXPECT_EQ(R"({"[REDACTED]":"v"})", compactOrError(base::redactedValue(withKey("sk"), record)));
}

TEST(RedactedValue, FallsBack) {
  // Replacing the key leaves {"flag":[REDACTED]}, which is not JSON.
  base::Value broken = base::sortedObject({{"flag", true}});
  EXPECT_EQ(R"({"error":"Unable to encode API result safely"})",
            compactOrError(base::redactedValue(withKey("true"), broken)));
  // NaN has no JSON form, so the encoding itself fails, with a message of its own.
  base::Value nan = base::sortedObject({{"x", std::nan("")}});
  EXPECT_EQ(R"({"error":"Unable to encode API result"})",
            compactOrError(base::redactedValue(withKey("k"), nan)));
}

}  // namespace
