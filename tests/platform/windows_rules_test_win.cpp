// The Windows forms of the rules that depend on the host system.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/config.h"
#include "mcp/tool_call.h"
#include "support/fakes.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;

TEST(LoadConfigOnWindows, ReadsTheFileInUserProfileOnly) {
  TempDir profile, home;
  profile.write(".tagmend.yaml", "api_key: from-profile\n");
  home.write(".tagmend.yaml", "api_key: from-home\n");
  testsupport::OfflinePlatform p;
  p.env.set("HOME", home.path());
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
  p.env.set("USERPROFILE", "");
  EXPECT_EQ("", cli::loadConfig(p.os, "", "").APIKey);
  p.env.set("USERPROFILE", profile.path());
  EXPECT_EQ("from-profile", cli::loadConfig(p.os, "", "").APIKey);
}

TEST(ToolCallOnWindows, TakesOnlyDriveRootedPathsAsAbsolute) {
  testsupport::OfflinePlatform p;
  platform::Context ctx = platform::Context::background(p.os);
  base::Config config;
  config.APIKey = "k";
  config.BaseURL = "http://127.0.0.1:9/api";
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\Docs\\a.pdf", true},
      {"c:/Docs/a.pdf", true},
      {"\\\\?\\C:\\Docs\\a.pdf", true},
      {"/tmp/a.pdf", false},
      {"\\Docs\\a.pdf", false},
      {"C:a.pdf", false},
      {"a.pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string args = nlohmann::json{{"output_path", c.path}, {"job_id", "J"}}.dump();
    base::Result<base::Value> r = mcp::toolCall(ctx, config, "download_pdf", args);
    ASSERT_FALSE(r);
    // An absolute path gets as far as reading the job, which the refusing transport fails.
    // (Shares and device paths, absolute too, are refused as such: tests/mcp.)
    if (c.absolute) {
      EXPECT_NE("output_path must be an absolute local path", r.error().message());
    } else {
      EXPECT_EQ("output_path must be an absolute local path", r.error().message());
    }
  }
}

// Lines of JSON end in a bare line feed on Windows too: the standard streams are binary.
TEST(TagmendProgramOnWindows, WritesBareLineFeeds) {
  testsupport::RunResult r = testsupport::runTagmend({"--json", "version"});
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(std::string::npos, r.out.find('\r'));
  r = testsupport::runTagmend({"status", "J"});
  EXPECT_EQ("tagmend: set TAGMEND_API_KEY to your organization API key\n", r.err);
}

}  // namespace
