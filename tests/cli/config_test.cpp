#include "cli/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/env.h"
#include "support/fakes.h"

namespace {

using testsupport::OfflinePlatform;
using testsupport::TempDir;

// A value of `levels` block sequences, one inside the other.
std::string blockNesting(int levels) {
  std::string yaml;
  for (int i = 0; i < levels; ++i) yaml += "- ";
  return yaml + "1\n";
}

TEST(ApplyConfigFile, DecodesOnlyTheTwoKeys) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* key;
    const char* url;
  };
  const char* kDefault = base::kDefaultBaseURL;
  const Case cases[] = {
      {"both", "api_key: k1\nbase_url: https://a/api\n", "k1", "https://a/api"},
      {"quoted and escaped", "api_key: \"k\\t1\"\nbase_url: 'https://b'\n", "k\t1", "https://b"},
      {"digits stay text", "api_key: 007\n", "007", kDefault},
      {"boolean stays text", "api_key: yes\n", "yes", kDefault},
      {"null leaves the field", "api_key:\nbase_url: ~\n", "", kDefault},
      {"null word", "api_key: null\n", "", kDefault},
      {"list leaves one field", "api_key: k\nbase_url: [a, b]\n", "k", kDefault},
      {"mapping leaves one field", "api_key: {x: 1}\nbase_url: https://c\n", "", "https://c"},
      {"other keys ignored", "wait_timeout: 1s\nAPI_KEY: upper\n", "", kDefault},
      {"first document only", "api_key: one\n---\napi_key: two\n", "one", kDefault},
      {"repeated key voids", "api_key: k\nbase_url: https://d\napi_key: k2\n", "", kDefault},
      {"repeated other key voids", "x: 1\napi_key: k\nx: 2\n", "", kDefault},
      {"list at top", "- api_key: k\n", "", kDefault},
      {"scalar at top", "api_key\n", "", kDefault},
      {"empty", "", "", kDefault},
      {"syntax error", "api_key: [k\n", "", kDefault},
      {"tab indentation", "api_key: k\n\tbase_url: x\n", "", kDefault},
      {"binary", std::string("\x00\xff\xfe api_key: k", 14), "", kDefault},
      {"nesting at the bound",
       "api_key: k\nx: " + std::string(cli::kMaxYAMLDepth - 1, '[') +
           std::string(cli::kMaxYAMLDepth - 1, ']') + "\n",
       "k", kDefault},
      {"nesting over the bound",
       "api_key: k\nx: " + std::string(cli::kMaxYAMLDepth, '[') +
           std::string(cli::kMaxYAMLDepth, ']') + "\n",
       "", kDefault},
      {"nesting at the bound in a block", "api_key: k\nx:\n" + blockNesting(cli::kMaxYAMLDepth - 1),
       "k", kDefault},
      {"nesting over the bound in a block", "api_key: k\nx:\n" + blockNesting(cli::kMaxYAMLDepth),
       "", kDefault},
      {"nesting to the size limit", std::string(cli::kMaxConfigFileBytes, '['), "", kDefault},
      {"unterminated quote", "api_key: \"abc\nbase_url: https://e\n", "", kDefault},
      {"unclosed flow", "api_key: k\nbase_url: {a: 1\n", "", kDefault},
      {"undefined alias", "api_key: *nowhere\n", "", kDefault},
      {"bad escape", "api_key: \"k\\q\"\n", "", kDefault},
      {"bad indentation", "api_key: k\n  base_url: https://f\n", "", kDefault},
      {"alias of a scalar", "base_url: &u https://g\napi_key: *u\n", "https://g", "https://g"},
      {"quoted null is text", "api_key: \"null\"\nbase_url: '~'\n", "null", "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Config config;
    cli::applyConfigFile(c.yaml, config);
    EXPECT_EQ(c.key, config.APIKey);
    EXPECT_EQ(c.url, config.BaseURL);
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  void writeConfig(const std::string& text) { home.write(".tagmend.yaml", text); }
  base::Config load(const std::string& key = "", const std::string& url = "") {
    p.env.set(platform::homeVariable(), home.path());
    return cli::loadConfig(p.os, key, url);
  }
  TempDir home;
  OfflinePlatform p;
};

TEST_F(LoadConfig, DefaultsWithFlagKey) {
  base::Config config = load("flag-key");
  EXPECT_EQ("flag-key", config.APIKey);
  EXPECT_EQ(base::kDefaultBaseURL, config.BaseURL);
  EXPECT_EQ(std::chrono::minutes(15), config.WaitTimeout);
  EXPECT_EQ(std::chrono::seconds(3), config.PollInterval);
}

TEST_F(LoadConfig, LaterLevelsWinAndEmptyNeverOverrides) {
  writeConfig("api_key: file-key\nbase_url: https://file.example/api/\n");
  p.env.set("TAGMEND_API_KEY", "env-key");
  base::Config config = load("flag-key");
  EXPECT_EQ("flag-key", config.APIKey);
  EXPECT_EQ("https://file.example/api", config.BaseURL);

  config = load();
  EXPECT_EQ("env-key", config.APIKey);

  p.env.set("TAGMEND_API_KEY", "");
  p.env.set("TAGMEND_API_URL", "https://env.example///");
  config = load("", "");
  EXPECT_EQ("file-key", config.APIKey);
  EXPECT_EQ("https://env.example", config.BaseURL);

  config = load("", "///");
  EXPECT_EQ("", config.BaseURL);
}

TEST_F(LoadConfig, UnreadableFilesContributeNothing) {
  std::filesystem::create_directory(home.file(".tagmend.yaml"));
  EXPECT_EQ("", load().APIKey);

  TempDir other;
  p.env.set(platform::homeVariable(), other.path());
  other.write(".tagmend.yaml", "api_key: k\n# " + std::string(cli::kMaxConfigFileBytes, 'x'));
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);

  p.env.set(platform::homeVariable(), "");
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
}

}  // namespace
