/*
 * Gathers the service address, the ledger and the API key from a YAML file, a system store, a key
 * file, environment variables and flags, and records beside each which source won. loadSettings
 * drives the rest: it reads the file's text, asks trustReasons whether that text may count, and
 * only then has readConfigFile parse it. Address and ledger are overwritten from the weakest
 * source to the strongest, while the key is searched from the strongest down. The address must be
 * final before the key search, because the store's credential is named after it. Problems travel
 * as sentences in Settings instead of stopping the load.
 */
#include "cli/config.h"

#include <cstdio>
#include <set>

#include "base/strings.h"
#include "cli/terminal.h"
#include "cli/yaml_document.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/key_store.h"
#include "platform/whole_file.h"

namespace cli {
namespace {

constexpr std::string_view kKeyName = "api_key";
constexpr std::string_view kURLName = "base_url";
constexpr std::string_view kLedgerName = "ledger";

// Whether the first document nests collections deeper than kMaxYAMLDepth. It reads events
// only up to that depth: libyaml's scanner slows down worse than quadratically with nesting,
// so a deep file is refused before it is loaded.
bool nestsTooDeep(std::string_view text) {
  // A parser that cannot be set up counts as too deep, so text of unknown depth never reaches the
  // loader.
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return true;
  // libyaml keeps a pointer to the text rather than a copy, so the view must stay valid until the
  // parser is deleted.
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  int depth = 0;
  bool tooDeep = false;
  for (bool more = true; more && !tooDeep;) {
    yaml_event_t event;
    if (!yaml_parser_parse(&parser, &event)) break;  // the loader reports the error itself
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // With the limit at 500, the 500th open collection still passes and the 501st start event
        // ends the loop. Siblings do not add up, since each end event takes its level off again.
        tooDeep = ++depth > kMaxYAMLDepth;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth;
        break;
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        more = false;
        break;
      default:
        break;
    }
    // Each parsed event owns memory. It is released here before the loop condition is tested, so
    // the too-deep exit frees its last event as well.
    yaml_event_delete(&event);
  }
  yaml_parser_delete(&parser);
  return tooDeep;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
  // of reading past its end.
  return text.substr(0, prefix.size()) == prefix;
}

// libyaml reads UTF-16 with a byte order mark too; anything else must be UTF-8.
bool isUTF16(std::string_view text) {
  return startsWith(text, "\xFF\xFE") || startsWith(text, "\xFE\xFF");
}

// The line of the text (0 for the first), without its line end.
std::string_view lineOf(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (; number > 0; --number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? end : end - start);
}

// Why libyaml could not load the text, as a user can act on it.
std::string loadProblem(std::string_view text, const yaml_parser_t& parser) {
  // The encoding is checked before libyaml's own message is used, as a wrong encoding explains the
  // failure better than a syntax error. NUL is looked for first because it is valid UTF-8 and the
  // decoding loop would pass over it. UTF-16 with a mark skips both checks, since its bytes are
  // not expected to decode as UTF-8.
  if (!isUTF16(text)) {
    if (text.find('\0') != std::string_view::npos) {
      return "it is not UTF-8 text: it holds NUL bytes, as UTF-16 without a byte order mark "
             "does; save it as UTF-8";
    }
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 1;
      if (base::decodeUTF8(text, i, &len) < 0) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        // The cast keeps bytes above 0x7F positive; as a negative char, the shift would index
        // before the table. Byte 0xE9 gives kHex[14] and kHex[9], shown as E9.
        auto byte = static_cast<unsigned char>(text[i]);
        return std::string("it is not UTF-8 text (byte 0x") + kHex[byte >> 4] + kHex[byte & 15] +
               " at offset " + std::to_string(i) + "); save it as UTF-8";
      }
      i += len;
    }
  }
  // libyaml counts lines and columns from 0, which suits lineOf; the messages add 1 for the
  // reader.
  const std::size_t line = parser.problem_mark.line;
  std::string_view lineText = lineOf(text, line);
  // On a line of blanks only, the search finds nothing and the whole line counts as indent, so a
  // tab there is reported too.
  std::string_view indent = lineText.substr(0, lineText.find_first_not_of(" \t"));
  if (indent.find('\t') != std::string_view::npos) {
    return "line " + std::to_string(line + 1) + " is indented with a tab; YAML indents with " +
           "spaces only";
  }
  std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
  return "it is not valid YAML: " + problem + " (line " + std::to_string(line + 1) + ", column " +
         std::to_string(parser.problem_mark.column + 1) + ")";
}

// The key a name that is not read most likely stands for, or nothing.
std::optional<std::string_view> meantKey(std::string_view name) {
  // Case, surrounding blanks and the separators _ - . and space are dropped before comparing:
  // "API-Key" folds to "apikey" and suggests api_key. The result only words a hint; the value
  // under the misspelt name is still not taken.
  std::string folded;
  for (char c : base::toLowerASCII(base::trimSpace(name))) {
    if (c != '_' && c != '-' && c != ' ' && c != '.') folded += c;
  }
  for (std::string_view key : {"apikey", "key", "token", "apitoken", "tagmendapikey"}) {
    if (folded == key) return kKeyName;
  }
  for (std::string_view url : {"baseurl", "url", "apiurl", "endpoint", "tagmendapiurl"}) {
    if (folded == url) return kURLName;
  }
  for (std::string_view ledger :
       {"ledgerurl", "ledgerpath", "database", "databaseurl", "tagmendledger"}) {
    if (folded == ledger) return kLedgerName;
  }
  return std::nullopt;
}

std::string unreadKey(std::string_view name) {
  std::string reason = "the key " + base::quoted(name) + " is not read; ";
  if (std::optional<std::string_view> meant = meantKey(name)) {
    return reason + "did you mean " + std::string(*meant) + "?";
  }
  return reason + "the keys read are api_key, base_url and ledger";
}

// Callers have already ruled out scalars, so whatever is not a sequence is named a mapping.
const char* kindOf(const yaml_node_t& node) {
  return node.type == YAML_SEQUENCE_NODE ? "a list" : "a mapping";
}

}  // namespace

base::Result<std::optional<std::string>> readConfigText(platform::Files& files,
                                                        const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) {
    // Nothing there is no problem; anything else that cannot be opened is one.
    if (!files.checkNewName(path)) return std::optional<std::string>();
    return file.error();
  }
  // The type is asked of the open file, so the answer concerns the same file that is read next,
  // even if the path changes meanwhile.
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return info.error();
  if (!info->regular) return base::Error("it is not a regular file");
  base::Result<std::string> text = platform::readToEnd(**file, kMaxConfigFileBytes);
  if (!text) return text.error();
  // A text of exactly 1048576 bytes still passes; one byte more is refused whole rather than cut,
  // since a cut text could parse as different settings.
  if (text->size() > kMaxConfigFileBytes) return base::Error("it is larger than 1 MiB");
  return std::optional<std::string>(std::move(*text));
}

FileReading readConfigFile(std::string_view yaml) {
  FileReading reading;
  // Starts over with an empty reading, so fields and reasons gathered from earlier pairs are
  // dropped. A file refused at its last key therefore sets nothing, and the refusal is its only
  // reason.
  auto ignore = [&](std::string reason) {
    reading = FileReading();
    reading.ignored = true;
    reading.reasons.push_back(std::move(reason));
    return reading;
  };
  if (nestsTooDeep(yaml)) {
    return ignore("it nests lists and mappings deeper than " + std::to_string(kMaxYAMLDepth) +
                  " levels");
  }
  YAMLDocument document(yaml);
  if (!document.loaded()) return ignore(loadProblem(yaml, document.parser()));
  yaml_node_t* root = document.root();
  if (root == nullptr) return ignore("it holds no settings");
  if (root->type != YAML_MAPPING_NODE) return ignore("it is not a mapping of keys to values");
  std::set<std::string> seen;
  // A pair holds node numbers, not pointers, hence the lookups through the document; top is one
  // past the last pair in use.
  for (yaml_node_pair_t* pair = root->data.mapping.pairs.start; pair < root->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* name = document.node(pair->key);
    yaml_node_t* value = document.node(pair->value);
    if (name == nullptr || value == nullptr) continue;
    if (name->type != YAML_SCALAR_NODE) {
      reading.reasons.push_back("a key that is " + std::string(kindOf(*name)) + " is not read");
      continue;
    }
    // The name is recorded before it is known to be one that is read, so a repeated unknown key
    // voids the file just as a repeated api_key does.
    std::string text = scalarText(*name);
    // A repeated key voids the file.
    if (!seen.insert(text).second) {
      return ignore("the key " + base::quoted(text) + " appears more than once");
    }
    // An unknown key costs only itself: it leaves a reason, and the other keys still count.
    if (text != kKeyName && text != kURLName && text != kLedgerName) {
      reading.reasons.push_back(unreadKey(text));
      continue;
    }
    // A null, a list or a mapping leaves the field as it was.
    if (value->type != YAML_SCALAR_NODE) {
      reading.reasons.push_back(text + " holds " + kindOf(*value) + ", not a text");
    } else if (isNull(*value)) {
      reading.reasons.push_back(text + " has no value");
    } else {
      (text == kKeyName   ? reading.key
       : text == kURLName ? reading.url
                          : reading.ledger) = scalarText(*value);
    }
  }
  if (document.hasMoreDocuments()) {
    reading.reasons.push_back("only the first of its YAML documents is read");
  }
  return reading;
}

// Writes only the fields that the text sets; the others keep what the record held. An ignored
// reading has no fields, so it leaves the record unchanged.
void applyConfigFile(std::string_view yaml, base::Config& config) {
  FileReading reading = readConfigFile(yaml);
  if (reading.key) config.APIKey = *reading.key;
  if (reading.url) config.BaseURL = *reading.url;
  if (reading.ledger) config.Ledger = *reading.ledger;
}

std::string configFileShown() {
  const std::string home = platform::homeVariable();
  if (home == "HOME") return std::string("~/") + kConfigFileName;
  return "%" + home + "%\\" + kConfigFileName;
}

std::string keyOrigin(const Settings& settings) {
  switch (settings.keySource) {
    case Source::kFlag:
      return "the key from --key";
    case Source::kEnvironment:
      return std::string("the key from ") + base::kAPIKeyVariable;
    case Source::kKeyFile:
      return "the key in " + settings.keyFile + " (" + base::kAPIKeyFileVariable + ")";
    case Source::kCredential:
      return "the key in the " + settings.credential;
    case Source::kFile:
      return "the key in " + configFileShown();
    case Source::kDefault:
      break;
  }
  return "no key";
}

// The address goes in exactly as given, so one with a trailing slash would name another
// credential. loadSettings strips slashes before it calls this.
std::string credentialTarget(const std::string& baseURL) { return "tagmend:" + baseURL; }

base::Result<std::string> readKeyFile(platform::Files& files, const std::string& path) {
  const std::string named = std::string(base::kAPIKeyFileVariable) + ": ";
  const base::Error notOnlyTheKey(named + path + " must hold only the key, on one line");
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return base::Error(named + file.error().message());
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return base::Error(named + info.error().message());
  if (!info->regular) return base::Error(named + path + " is not a regular file");
  // Refused before its key is read, as ssh refuses a private key file.
  base::Result<std::optional<std::string>> others = files.othersWithAccess(path);
  if (!others) return base::Error(named + others.error().message());
  if (*others) {
    return base::Error(named + path + " is open to " + **others + ", so its key is not used; " +
                       platform::privateFileAdvice(path));
  }
  std::string key;
  char buf[1024];
  for (;;) {
    base::Result<std::size_t> n = (*file)->read(buf, sizeof buf);
    if (!n) return base::Error(named + n.error().message());
    if (*n == 0) break;
    key.append(buf, *n);
    // Tested after every chunk, so an endless or huge file is given up with at most 4096 + 1024
    // bytes held.
    if (key.size() > kMaxKeyFileBytes) return notOnlyTheKey;
  }
  // Only one line end goes: "abc\r\n" becomes "abc", while "abc\n\n" keeps a newline that the loop
  // below refuses. A lone trailing "\r" is kept and refused as well.
  if (key.ends_with('\n')) {
    key.pop_back();
    if (key.ends_with('\r')) key.pop_back();
  }
  if (key.empty()) return notOnlyTheKey;
  for (char c : key) {
    // Bytes of 0x80 and above fail whether char is signed or not: as negative values they are
    // below the blank, as positive ones above '~'.
    if (c <= ' ' || c > '~') return notOnlyTheKey;
  }
  return key;
}

Settings loadSettings(platform::Platform& os, const std::string& keyFlag,
                      const std::string& urlFlag) {
  Settings settings;
  base::Config& config = settings.config;
  // Held back until the end, because the file is read first yet ranks last among the sources of
  // the key.
  std::optional<std::string> fileKey;
  std::optional<std::string> home = platform::homeDirectory(os.env);
  if (!home) {
    settings.file.use = FileUse::kNoHome;
  } else {
    settings.file.path = platform::joinPath(*home, kConfigFileName);
    base::Result<std::optional<std::string>> text = readConfigText(os.files, settings.file.path);
    std::vector<std::string> distrust;
    // Asked only when there is text, as trustReasons expects an existing file. For an absent file
    // no branch below applies, and the use stays kAbsent.
    if (text && *text) distrust = trustReasons(os.files, settings.file.path);
    if (!text) {
      settings.file.use = FileUse::kIgnored;
      settings.file.reasons.push_back(text.error().message());
    } else if (!distrust.empty()) {
      settings.file.use = FileUse::kIgnored;
      settings.file.reasons = std::move(distrust);
      settings.file.untrusted = true;
    } else if (*text) {
      FileReading reading = readConfigFile(**text);
      settings.file.use = reading.ignored ? FileUse::kIgnored : FileUse::kUsed;
      settings.file.reasons = std::move(reading.reasons);
      fileKey = reading.key;
      if (reading.url) {
        config.BaseURL = *reading.url;
        settings.urlSource = Source::kFile;
      }
      // An empty ledger in the file leaves the default and its source untouched.
      if (reading.ledger && !reading.ledger->empty()) {
        config.Ledger = *reading.ledger;
        settings.ledgerSource = Source::kFile;
      }
    }
  }
  if (std::optional<std::string> v = os.env.get(base::kAPIURLVariable); v && !v->empty()) {
    config.BaseURL = *v;
    settings.urlSource = Source::kEnvironment;
  }
  if (std::optional<std::string> v = os.env.get(base::kLedgerVariable); v && !v->empty()) {
    config.Ledger = *v;
    settings.ledgerSource = Source::kEnvironment;
  }
  if (!urlFlag.empty()) {
    config.BaseURL = urlFlag;
    settings.urlSource = Source::kFlag;
  }
  while (!config.BaseURL.empty() && config.BaseURL.back() == '/') config.BaseURL.pop_back();

  // The key, from the last level that gives one; the levels below a key file that is refused
  // give none.
  std::optional<std::string> keyEnv = os.env.get(base::kAPIKeyVariable);
  std::optional<std::string> keyFile = os.env.get(base::kAPIKeyFileVariable);
  // Recorded even when the flag or the variable supplies the key, so a non-empty keyFile does not
  // mean that the key came from it; keySource tells that.
  if (keyFile && !keyFile->empty()) settings.keyFile = *keyFile;
  if (!keyFlag.empty()) {
    config.APIKey = keyFlag;
    settings.keySource = Source::kFlag;
  } else if (keyEnv && !keyEnv->empty()) {
    config.APIKey = *keyEnv;
    settings.keySource = Source::kEnvironment;
  } else if (!settings.keyFile.empty()) {
    base::Result<std::string> key = readKeyFile(os.files, settings.keyFile);
    if (key) {
      config.APIKey = *key;
      settings.keySource = Source::kKeyFile;
    } else {
      settings.keyProblem = key.error().message();
    }
  } else {
    if (os.keyStore != nullptr) {
      // The address already has its environment and flag overrides and has lost its trailing
      // slashes, so choosing another service also chooses that service's credential.
      const std::string target = credentialTarget(config.BaseURL);
      settings.credential = os.keyStore->name() + " (" + target + ")";
      base::Result<std::optional<std::string>> kept = os.keyStore->read(target);
      if (!kept) {
        // The search goes on to the configuration file after this, so keyProblem may be set
        // although a key is found.
        settings.keyProblem =
            "the " + settings.credential + " cannot be read: " + kept.error().message();
      } else if (*kept && !(*kept)->empty()) {
        config.APIKey = **kept;
        settings.keySource = Source::kCredential;
      }
    }
    // The source still being kDefault shows that the store gave no key: it is missing, unreadable,
    // or holds none for this address.
    if (settings.keySource == Source::kDefault && fileKey && !fileKey->empty()) {
      config.APIKey = *fileKey;
      settings.keySource = Source::kFile;
    }
  }
  return settings;
}

std::vector<std::string> trustReasons(platform::Files& files, const std::string& path) {
  base::Result<platform::Ownership> ownership = files.ownership(path);
  // When ownership cannot be told, the error itself becomes a reason, so an empty result means
  // that every check was made and passed.
  if (!ownership) return {ownership.error().message()};
  std::vector<std::string> reasons;
  if (ownership->otherOwner) reasons.push_back("it belongs to another account");
  if (ownership->othersMayWrite) {
    std::string reason = "other accounts may write to it";
    // A mode of 0 stands for none to show and is left out; otherwise it is printed in octal, so
    // 436 reads as 0664.
    if (ownership->mode != 0) {
      char mode[32];
      std::snprintf(mode, sizeof mode, " (mode %04o)", static_cast<unsigned>(ownership->mode));
      reason += mode;
    }
    reasons.push_back(std::move(reason));
  }
  // The folder matters even when the file's own permissions are tight, since whoever may replace
  // entries in it can put another file under the same name.
  if (ownership->openFolder) {
    reasons.push_back("its folder " + platform::dirName(path) + " lets other accounts replace it");
  }
  return reasons;
}

std::string untrustedFileLine(const ConfigFile& file) {
  if (!file.untrusted) return {};
  std::string reasons;
  for (const std::string& reason : file.reasons) {
    if (!reasons.empty()) reasons += "; ";
    reasons += reason;
  }
  // The newline is added after forTerminal, which receives only the message.
  return "tagmend: " + forTerminal("ignoring " + file.path + ": " + reasons) + "\n";
}

// Drops the sources, reasons and keyProblem, so a caller that must explain a missing key needs
// loadSettings instead.
base::Config loadConfig(platform::Platform& os, const std::string& keyFlag,
                        const std::string& urlFlag) {
  return loadSettings(os, keyFlag, urlFlag).config;
}

}  // namespace cli
