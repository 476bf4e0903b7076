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

// A key file (TAGMEND_API_KEY_FILE) larger than this holds more than a key.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

// Where a setting's value comes from: the last level that gave a non-empty one.
enum class Source {
  kDefault,
  kFile,        // ~/.tagmend.yaml
  kCredential,  // the system's store of secrets (the key only)
  kKeyFile,     // the file TAGMEND_API_KEY_FILE names (the key only)
  kEnvironment,
  kFlag,
};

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
  // The credential the configuration looked for the key in, as a person finds it: the store's
  // name and the target, "Windows Credential Manager (tagmend:https://api.tagmend.io/api/v1)";
  // empty when the store was not asked.
  std::string credential;
  // The path TAGMEND_API_KEY_FILE names; empty when it is unset.
  std::string keyFile;
  // Why the key that the configuration names cannot be taken, as a sentence: the key file is
  // open to others, cannot be read or holds more than a key, or the store cannot be read. A
  // run that needs the key and has none fails with it rather than asking for a key.
  std::string keyProblem;
};

// Built-in defaults, then ~/.tagmend.yaml (%USERPROFILE%\.tagmend.yaml), then for the key
// the system's store (on Windows the generic credential "tagmend:" and the base URL), then for
// the key the file TAGMEND_API_KEY_FILE names, then TAGMEND_API_KEY, TAGMEND_API_URL and
// TAGMEND_LEDGER, then the two flag values; an empty value never overrides. Trailing slashes
// leave the base URL, before the store is asked for its credential. The file counts only when
// nobody but the user could have written it (trustReasons). Never fails: whatever keeps the
// file from counting leaves the levels below, and is returned as reasons; only those of an
// untrusted file are shown (untrustedFileLine). A key file that cannot be taken (readKeyFile)
// leaves no key at all, whatever the levels below hold, and its refusal in keyProblem; a store
// that cannot be read leaves the file's key, and its error.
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

// The key in the file at `path`, which holds it alone: one trailing line end is dropped.
// Refuses a file that others may use as ssh refuses a private key file. Fails with
// "TAGMEND_API_KEY_FILE: PATH is open to WHO, so its key is not used; ADVICE"
// (Files::othersWithAccess, platform::privateFileAdvice), "TAGMEND_API_KEY_FILE: PATH is not a
// regular file", "TAGMEND_API_KEY_FILE: PATH must hold only the key, on one line" (more than
// kMaxKeyFileBytes, no key, a byte that is not printable ASCII or a blank), or
// "TAGMEND_API_KEY_FILE: " and the file system's error.
base::Result<std::string> readKeyFile(platform::Files& files, const std::string& path);

// The target of the key's credential in the system's store: "tagmend:" and the base URL.
std::string credentialTarget(const std::string& baseURL);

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
// "the key in PATH (TAGMEND_API_KEY_FILE)", "the key in the Windows Credential Manager
// (tagmend:URL)", "the key in ~/.tagmend.yaml", or "no key" for kDefault.
std::string keyOrigin(const Settings& settings);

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
// The text of a configuration file without its "api_key", every other byte as it was: the
// lines of the key and its value removed. Fails, naming the reason, for a file that does not
// count as it stands, holds no api_key, writes it in a flow mapping or not on lines of its own,
// or whose edited text would read differently than meant.
base::Result<std::string> withoutAPIKey(std::string_view yaml);

}  // namespace cli
