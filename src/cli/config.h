#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"

namespace cli {

inline constexpr const char* kConfigFileName = ".tagmend.yaml";
// A larger configuration file is not read.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
// The deepest nesting of lists and mappings read from the file; a deeper file contributes
// nothing.
inline constexpr int kMaxYAMLDepth = 500;

// Where a setting's value comes from: the last level that gave a non-empty one.
enum class Source { kDefault, kFile, kEnvironment, kFlag };

// What became of the configuration file.
enum class FileUse {
  kNoHome,   // no home directory is known, so there is no file to read
  kAbsent,   // nothing has the file's name
  kUsed,     // read: its api_key and base_url count, unless a reason says otherwise
  kIgnored,  // there, but it counts for nothing; the reasons say why
};

// The configuration file and what became of it.
struct ConfigFile {
  std::string path;  // empty without a home directory
  FileUse use = FileUse::kAbsent;
  // Why the file, or part of it, counts for nothing: one sentence each, such as "line 2 is
  // indented with a tab; YAML indents with spaces only" or "the key \"API_KEY\" is not read;
  // did you mean api_key?".
  std::vector<std::string> reasons;
  // Ignored, unread, because another account could have written it (trustReasons): the
  // reasons are those.
  bool untrusted = false;
};

// The configuration, and where each of its texts came from.
struct Settings {
  base::Config config;
  Source keySource = Source::kDefault;  // kDefault: there is no key
  Source urlSource = Source::kDefault;
  Source ledgerSource = Source::kDefault;  // kDefault: the state folder's ledger
  ConfigFile file;
};

// Built-in defaults, then ~/.tagmend.yaml, then TAGMEND_API_KEY, TAGMEND_API_URL and
// TAGMEND_LEDGER, then the two flag values; an empty value never overrides. Trailing slashes leave
// the base URL. The file counts only when nobody but the user could have written it (trustReasons).
// Never fails: whatever keeps the file from counting leaves the levels below, and is returned as
// reasons; only those of an untrusted file are shown (untrustedFileLine).
Settings loadSettings(platform::Platform& os, const std::string& keyFlag,
                      const std::string& urlFlag);

// Why the configuration file at `path`, which exists, may hold what another account wrote: "it
// belongs to another account", "other accounts may write to it (mode 0664)" (on Windows
// without the mode), "its folder DIR lets other accounts replace it", or the file system's
// error when that cannot be told. Empty when only the user (or the system's administrator)
// could have written it.
std::vector<std::string> trustReasons(platform::Files& files, const std::string& path);

// The one line that tells a person why an untrusted configuration file is ignored: "tagmend:
// ignoring PATH: " and its reasons joined by "; ", as forTerminal shows them, and a newline.
// Empty for any other file.
std::string untrustedFileLine(const ConfigFile& file);

// The configuration of loadSettings alone.
base::Config loadConfig(platform::Platform& os, const std::string& keyFlag,
                        const std::string& urlFlag);

// The text of the configuration file at `path`, or nothing when nothing has that name.
// Fails with the reason a file that is there cannot be read: "it is not a regular file", "it
// is larger than 1 MiB", or the system's error.
base::Result<std::optional<std::string>> readConfigText(platform::Files& files,
                                                        const std::string& path);

// What the text of a configuration file sets, and why any of it counts for nothing.
struct FileReading {
  std::optional<std::string> key;     // the text of "api_key", when the file sets one
  std::optional<std::string> url;     // the text of "base_url"
  std::optional<std::string> ledger;  // the text of "ledger"
  bool ignored = false;               // the whole file counts for nothing
  std::vector<std::string> reasons;
};

// Reads the YAML text of a configuration file: "api_key", "base_url" and "ledger" with
// scalar values, as their text. Text that is not a YAML mapping with unique keys sets nothing and
// is ignored; the reasons say why, and name keys that are not read.
FileReading readConfigFile(std::string_view yaml);

// Applies what readConfigFile finds in the text onto the record.
void applyConfigFile(std::string_view yaml, base::Config& config);

// The configuration file as a user names it: "~/.tagmend.yaml", on Windows
// "%USERPROFILE%\.tagmend.yaml".
std::string configFileShown();

// Where the key came from, in words: "the key from --key", "the key from TAGMEND_API_KEY",
// "the key in ~/.tagmend.yaml", or "no key" for kDefault.
std::string keyOrigin(Source source);

// The text of a configuration file with "api_key" set to `key` (printable ASCII), every
// other byte as it was: the value of an existing "api_key" replaced, else a line
// "api_key: KEY" added before the mapping's first key (or as the only line of an empty
// file). Fails, naming the reason, for a file that does not count as it stands, is not UTF-8,
// or whose "api_key" holds a list or a mapping or is shared with another key through an alias,
// and for any other file whose edited text would read differently than meant.
base::Result<std::string> withAPIKey(std::string_view yaml, const std::string& key);

// The rule a key that tagmend saves must keep: printable ASCII without blanks. Fails with "an
// API key is printable ASCII without blanks".
base::Error checkKeyText(std::string_view key);

}  // namespace cli
