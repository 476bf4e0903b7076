#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::string compact(const base::Value& v) {
  base::Result<std::string> text = base::encodeJSON(v);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

TEST(EncodeJSON, EscapesStrings) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF"
       "byte",
       R"("bad\ufffdbyte")"},
      {"cut\xE2\x80", R"("cut\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.want, compact(base::Value(c.input)));
    EXPECT_EQ(c.want, base::quoteJSON(c.input));
  }
}

TEST(EncodeJSON, WritesNumbers) {
  struct Case {
    double input;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.25e-10, "1.25e-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, compact(base::Value(c.input)));
  }
  EXPECT_EQ("-9223372036854775808", compact(base::Value(std::numeric_limits<std::int64_t>::min())));
  EXPECT_EQ("18446744073709551615",
            compact(base::Value(std::numeric_limits<std::uint64_t>::max())));
}

TEST(EncodeJSON, RefusesValuesJSONCannotHold) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    base::Value v = base::Value::array();
    v.push_back(1);
    v.push_back(bad);
    base::Result<std::string> text = base::encodeJSON(v);
    ASSERT_FALSE(text);
    EXPECT_NE(std::string::npos, text.error().message().find("unsupported value"));
  }
}

TEST(EncodeJSON, KeepsRecordOrderAndSortsMaps) {
  base::Value record = base::Value::object();
  record["zeta"] = 1;
  record["alpha"] = base::sortedObject({{"b", 2}, {"B", 3}, {"a", 1}, {"\xC3\xA9", 4}});
  record["empty_list"] = base::Value::array();
  record["empty_map"] = base::Value::object();
  EXPECT_EQ(R"({"zeta":1,"alpha":{"B":3,"a":1,"b":2,"é":4},"empty_list":[],"empty_map":{}})",
            compact(record));
}

TEST(EncodeJSON, IndentsByTwoBlanks) {
  base::Value record = base::Value::object();
  record["a"] = base::Value::array({1, "x"});
  record["b"] = base::Value::object();
  record["c"] = base::Value::array();
  record["d"] = base::sortedObject({{"k", nullptr}, {"j", true}});
  base::Result<std::string> text = base::encodeJSON(record, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n"
      "    \"j\": true,\n    \"k\": null\n  }\n}",
      *text);
}

TEST(ParseGeneric, SortsMembersAndReadsNumbersAsDoubles) {
  base::Result<base::Value> v =
      base::parseGeneric(R"({"b":1,"a":{"y":9007199254740993,"x":[1.5,true,null]},"b":2})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(R"({"a":{"x":[1.5,true,null],"y":9007199254740992},"b":2})", compact(*v));
}

TEST(ParseGeneric, RefusesAnythingButOneValue) {
  for (const char* bad : {"", " ", "{} {}", "{", "[1,]", "nul", "\"\xFF\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base::parseGeneric(bad));
  }
  std::string deep(100000, '[');
  EXPECT_TRUE(base::nestsTooDeep(deep));
  EXPECT_FALSE(base::parseGeneric(deep + std::string(100000, ']')));
  EXPECT_FALSE(base::nestsTooDeep(R"(["[[[[", {"a": "]]]"}])"));
}

}  // namespace
