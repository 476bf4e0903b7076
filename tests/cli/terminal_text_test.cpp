// What reaches a person's terminal: control and format characters of outside text are shown
// escaped, in every place that shows such text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "cli/run_cli.h"
#include "cli/status_line.h"
#include "cli/terminal.h"
#include "service/jobs.h"
#include "support/fakes.h"
#include "support/streams.h"

namespace {

class TerminalScreen : public testsupport::StringWriter {
 public:
  bool isTerminal() override { return true; }
};

// One of each kind of character that could steer a terminal or hide from its reader, and how
// it is shown.
struct Steering {
  const char* kind;
  std::string text;
  std::string shown;
  bool json;  // can travel inside a JSON string: valid UTF-8
};

const Steering kSteering[] = {
    {"OSC 52 clipboard write", "\x1b]52;c;aGVsbG8h\x07", "\\x1b]52;c;aGVsbG8h\\x07", true},
    {"OSC 8 link", "\x1b]8;;x:y\x1b\\", "\\x1b]8;;x:y\\x1b\\", true},
    {"screen clearing", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", true},
    {"a forged line", "\r\ntagmend: done", "\\r\\ntagmend: done", true},
    {"backspace and DEL", "\b\x7f", "\\x08\\x7f", true},
    {"C1 CSI",
     "\xc2\x9b"
     "31m",
     "\\u009b31m", true},
    {"C1 OSC",
     "\xc2\x9d"
     "0;t",
     "\\u009d0;t", true},
    {"the byte 0x9B",
     "\x9b"
     "2J",
     "\\x9b2J", false},
    {"right-to-left override",
     "\xe2\x80\xae"
     "fdp.exe",
     "\\u202efdp.exe", true},
    {"embedding",
     "\xe2\x80\xaa"
     "x",
     "\\u202ax", true},
    {"isolates",
     "\xe2\x81\xa6"
     "x"
     "\xe2\x81\xa9",
     "\\u2066x\\u2069", true},
    {"marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c", true},
    {"zero-width space and joiner",
     "a\xe2\x80\x8b\xe2\x80\x8d"
     "b",
     "a\\u200b\\u200db", true},
    {"word joiner", "\xe2\x81\xa0\xe2\x81\xa4", "\\u2060\\u2064", true},
    {"byte order mark",
     "\xef\xbb\xbf"
     "x",
     "\\ufeffx", true},
    {"soft hyphen", "\xc2\xad", "\\u00ad", true},
    {"tag characters", "\xf3\xa0\x80\x81\xf3\xa0\x81\x81", "\\U000e0001\\U000e0041", true},
    {"invalid UTF-8",
     "\xff\xe2\x80"
     "x",
     "\\xff\\xe2\\x80x", false},
};

TEST(ForTerminal, ShowsControlAndFormatCharactersEscaped) {
  for (const Steering& h : kSteering) {
    SCOPED_TRACE(h.kind);
    EXPECT_EQ(h.shown, cli::forTerminal(h.text));
  }
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\nb\r\nc\td", R"(a\nb\r\nc\td)"},
      {std::string("\x00\x1b[2J\x07\x7f", 7), R"(\x00\x1b[2J\x07\x7f)"},
      // Printable text of any script stays, and so do backslashes and quotes.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"C:\\Users\\\"x\"", "C:\\Users\\\"x\""},
      // The neighbours of the format characters are none.
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xa5", "\xe2\x80\x8a\xe2\x80\x90\xe2\x81\xa5"},
      {"\xc2\xa0\xc2\xae", "\xc2\xa0\xc2\xae"},
      // Overlong forms and surrogates are no UTF-8.
      {"\xc0\xaf\xed\xa0\x80", R"(\xc0\xaf\xed\xa0\x80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, cli::forTerminal(c.input));
  }
}

// Whether the text holds a character a terminal acts on: a C0 or C1 control, DEL, or a byte
// outside valid UTF-8.
bool holdsControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    int cp = base::decodeUTF8(text, i, &len);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += len;
  }
  return false;
}

std::string utf8(int cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(ForTerminal, LeavesNoControlInAnyText) {
  for (int cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string shown = cli::forTerminal("a" + utf8(cp) + "b");
    ASSERT_FALSE(holdsControl(shown)) << cp;
    // A character shown escaped is shown whole: nothing of it is left behind.
    if (shown != "a" + utf8(cp) + "b") {
      ASSERT_EQ(shown.find(utf8(cp)), std::string::npos) << cp;
    }
  }
  for (int b = 0; b < 256; ++b) {
    for (int c = 0; c < 256; c += 17) {
      std::string bytes = {static_cast<char>(b), static_cast<char>(c), '\xe2', '\x80'};
      ASSERT_FALSE(holdsControl(cli::forTerminal(bytes))) << b << " " << c;
    }
  }
}

// Every field of outside text, in each place a person sees it: the status line (the file's
// name, the job ID, the service's status), the error line, the flag parser's line and the
// line about an ignored configuration file (its path, from the home variable).
TEST(OutsideText, IsShownEscapedWherePeopleSeeIt) {
  testsupport::FakeClock clock;
  for (const Steering& h : kSteering) {
    SCOPED_TRACE(h.kind);
    auto drawn = [&](cli::FixStatus& status) {
      TerminalScreen err;
      cli::StatusLine line(err, clock, [&](std::chrono::seconds e) { return status.line(e); });
      line.stop();
      return err.text();
    };
    std::vector<std::pair<std::string, std::string>> places;
    {
      cli::FixStatus status("f" + h.text + ".pdf", clock);
      places.emplace_back("the file's name at the start", drawn(status));
      status.uploading(10, 100);
      places.emplace_back("the file's name while it goes up", drawn(status));
      status.waiting("J" + h.text, "s" + h.text);
      places.emplace_back("the job ID and its status", drawn(status));
      status.downloading(10, std::nullopt);
      places.emplace_back("the job ID while it comes down", drawn(status));
    }
    places.emplace_back("the error line", cli::failureLine(base::Error("E" + h.text)));
    {
      testsupport::StringWriter err;
      (void)cli::parseFlags({"--x" + h.text}, err);
      places.emplace_back("the flag parser's line", err.text().substr(0, err.text().find('\n')));
    }
    {
      cli::ConfigFile file;
      file.path = "/home/u" + h.text + "/.tagmend.yaml";
      file.untrusted = true;
      file.reasons = {"it belongs to another account"};
      places.emplace_back("the ignored configuration file", cli::untrustedFileLine(file));
    }
    for (const auto& [place, text] : places) {
      SCOPED_TRACE(place);
      EXPECT_EQ(std::string::npos, text.find(h.text)) << text;
      EXPECT_NE(std::string::npos, text.find(h.shown)) << text;
    }
  }
}

#ifndef _WIN32
// Through the command line, with a service that answers with each kind of character in its
// job ID, its status texts and its errors, and files named with them: nothing written to the
// terminal holds one, but for the status line's own carriage returns and erasures.
TEST(OutsideText, NeverReachesTheTerminalRaw) {
  for (const Steering& h : kSteering) {
    SCOPED_TRACE(h.kind);
    testsupport::TempDir home, dir;
    testsupport::FakeEnv env({{"HOME", home.path()},
                              {"TAGMEND_API_KEY", "sk-test-4f2a"},
                              {"TAGMEND_API_URL", "http://127.0.0.1:9/api"}});
    platform::SystemRandom random;
    platform::RealFiles files{random};
    testsupport::FakeClock clock;
    const std::string jobID = h.json && service::jobPath("J" + h.text) ? "J" + h.text : "J1";
    int reads = 0;
    testsupport::FakeHttp http([&](const platform::HttpRequest& request) {
      nlohmann::json job = {{"job_id", jobID}, {"status", "queued"}};
      if (request.method == "POST") return std::make_pair(202, job.dump());
      // Two reads in progress, then a failure: the job's explanation, or, for text that JSON
      // cannot carry, a refused read whose body holds it.
      if (++reads <= 2) {
        job["status"] = h.json ? "s" + h.text : "processing";
        return std::make_pair(200, job.dump());
      }
      if (!h.json) return std::make_pair(500, "E" + h.text);
      job["status"] = "failed";
      job["error"] = "E" + h.text;
      return std::make_pair(200, job.dump());
    });
    platform::Platform os{files, env, clock, http, random};
    const std::string input = dir.write("f" + h.text + ".pdf", testsupport::tinyPDF());
    testsupport::StringReader in("");
    testsupport::StringWriter out;
    TerminalScreen err;
    base::Error failed = cli::runCLI(os, {input}, in, out, err);
    ASSERT_TRUE(failed);
    std::string shown = err.text() + cli::failureLine(failed);
    // The status line's own controls go; what is left holds none.
    shown = base::replaceAll(base::replaceAll(shown, "\x1b[K", ""), "\r", "");
    EXPECT_FALSE(holdsControl(shown.substr(0, shown.size() - 1))) << shown;
    EXPECT_EQ(std::string::npos, shown.find(h.text)) << shown;
    EXPECT_NE(std::string::npos, shown.find("E" + h.shown)) << shown;
    EXPECT_NE(std::string::npos, shown.find("f" + h.shown + ".pdf: starting")) << shown;

    // A folder's name, and a configured address, in the error line.
    const std::vector<std::string> others[] = {
        {"batch", dir.file("d" + h.text)},
        {"--api-url", "http://127.0.0.1:9/a" + h.text, "status", "J1"},
    };
    for (const std::vector<std::string>& args : others) {
      SCOPED_TRACE(args[0]);
      TerminalScreen screen;
      base::Error e = cli::runCLI(os, args, in, out, screen);
      ASSERT_TRUE(e);
      std::string line = base::replaceAll(screen.text(), "\x1b[K", "") + cli::failureLine(e);
      line = base::replaceAll(line, "\r", "");
      EXPECT_FALSE(holdsControl(line.substr(0, line.size() - 1))) << line;
      EXPECT_EQ(std::string::npos, line.find(h.text)) << line;
    }
  }
}
#endif

}  // namespace
