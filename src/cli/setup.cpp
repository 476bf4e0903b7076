#include "cli/setup.h"

#include "base/json_members.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cli/terminal.h"
#include "ledger/ledger.h"
#include "ledger/sqlite_ledger.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/key_store.h"
#include "platform/whole_file.h"
#include "service/jobs.h"

namespace cli {
namespace {

using base::Error;
using base::Result;
using base::Value;

// The first line of standard input, without its line end and without a byte order mark
// before it.
Result<std::string> readKeyLine(platform::Reader& in) {
  std::string line;
  char c = 0;
  for (;;) {
    Result<std::size_t> got = in.read(&c, 1);
    if (!got) return got.error();
    if (*got == 0 || c == '\n') break;
    line += c;
    if (line.size() > platform::kMaxHiddenLine) {
      return Error("read standard input: the line is too long");
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Windows PowerShell 5.1 begins what it pipes to a program with a UTF-8 byte order mark.
  return std::string(base::withoutByteOrderMark(line));
}

// The key as the user gives it: typed on the terminal unseen, or from standard input when
// the command line says so.
Result<std::string> readKey(const Invocation& run) {
  if (run.in.isTerminal()) {
    Result<std::string> typed = run.in.readHiddenLine([&] {
      (void)run.err.write(
          forTerminal("Paste your organization's API key (it is not shown) and press Enter: "));
    });
    // The Enter that ended the line was not shown either.
    (void)run.err.write("\n");
    return typed;
  }
  if (!run.flags.keyStdin) {
    return Error(
        "standard input is not a terminal; to give the key there, run tagmend login "
        "--key-stdin");
  }
  return readKeyLine(run.in);
}

const char* fileStatus(FileUse use) {
  switch (use) {
    case FileUse::kNoHome:
      return "no home directory";
    case FileUse::kAbsent:
      return "absent";
    case FileUse::kUsed:
      return "used";
    case FileUse::kIgnored:
      return "ignored";
  }
  return "";
}

std::string sourceWords(const Settings& settings, Source source, const char* flag,
                        const char* variable, const char* none) {
  switch (source) {
    case Source::kFlag:
      return flag;
    case Source::kEnvironment:
      return variable;
    case Source::kKeyFile:
      return std::string(base::kAPIKeyFileVariable) + " (" + settings.keyFile + ")";
    case Source::kCredential:
      return settings.credential;
    case Source::kFile:
      return configFileShown();
    case Source::kDefault:
      break;
  }
  return none;
}

// The variable that names a key winning over one that login saves, or null.
const char* keyVariableSet(platform::Env& env) {
  for (const char* name : {base::kAPIKeyVariable, base::kAPIKeyFileVariable}) {
    std::optional<std::string> value = env.get(name);
    if (value && !value->empty()) return name;
  }
  return nullptr;
}

// Whether the answer to a question means yes.
bool saysYes(std::string answer) {
  answer = base::toLowerASCII(base::trimSpace(answer));
  return answer == "y" || answer == "yes";
}

// With the store holding the key now, the key the configuration file still holds: removed
// from the file when the user at the terminal agrees ("moved_from"), else named in a note.
void offerToMove(const Invocation& run, const std::string& text,
                 std::vector<std::pair<std::string, Value>>& members,
                 std::vector<std::string>& notes) {
  const std::string& path = run.settings.file.path;
  std::optional<std::string> key = readConfigFile(text).key;
  if (!key || key->empty()) return;
  const std::string kept =
      path + " still holds a key, which the " + run.ctx.os().keyStore->name() + " comes before";
  if (!run.in.isTerminal()) {
    notes.push_back(kept + ": remove its api_key, or run tagmend login at a terminal to move it");
    return;
  }
  (void)run.err.write("Remove the key from " + forTerminal(path) + ", now that the " +
                      run.ctx.os().keyStore->name() + " holds it? [y/N] ");
  Result<std::string> answer = readKeyLine(run.in);
  if (!answer || !saysYes(*answer)) {
    notes.push_back(kept);
    return;
  }
  Result<std::string> edited = withoutAPIKey(text);
  if (!edited) {
    notes.push_back(kept + ": it cannot be removed there (" + edited.error().message() + ")");
    return;
  }
  // A file that holds nothing more goes: kept empty, it would count for nothing.
  Error moved = readConfigFile(*edited).ignored ? run.ctx.os().files.remove(path)
                                                : writeConfigFile(run.ctx, path, *edited);
  if (moved) {
    notes.push_back(kept + ": it cannot be removed there (" + moved.message() + ")");
    return;
  }
  members.emplace_back("moved_from", path);
}

}  // namespace

Error withKeyOrigin(const Error& err, const Settings& settings) {
  if (!err || err.refusal() != base::Refusal::kKey || settings.keySource == Source::kDefault) {
    return err;
  }
  return Error::wrap("", err, "; the service refused " + keyOrigin(settings));
}

namespace {

// The temporary file of writeConfigFile beside the configuration file: ".tagmend-NNN.yaml".
constexpr std::string_view kTempPrefix = ".tagmend-";
constexpr std::string_view kTempSuffix = ".yaml";

}  // namespace

Error writeConfigFile(const platform::Context& ctx, const std::string& path,
                      std::string_view text) {
  return platform::replaceWhole(ctx.os(), path, text, kTempPrefix, kTempSuffix);
}

void removeAbandonedConfigCopies(platform::Platform& os, const std::string& path) {
  if (!path.empty()) platform::removeAbandoned(os, path, kTempPrefix, kTempSuffix);
}

Result<Value> login(const Invocation& run) {
  const Settings& settings = run.settings;
  if (!run.flags.key.empty()) {
    return Error(
        "tagmend login takes no --key; it asks for the key, or reads it from standard input "
        "with --key-stdin");
  }
  platform::KeyStore* store = run.ctx.os().keyStore;
  const std::string& path = settings.file.path;
  if (path.empty() && store == nullptr) {
    return Error(std::string("no home directory: ") + platform::homeVariable() +
                 " is not set; nothing was saved");
  }
  auto unsaved = [&](const std::string& reason) {
    return Error("cannot save the key in " + path + ": " + reason +
                 "; fix or remove the file, then run tagmend login again");
  };
  std::string text;
  if (!path.empty()) {
    removeAbandonedConfigCopies(run.ctx.os(), path);
    // The edit keeps the file's other settings, which another account may have chosen: such a
    // file is never edited, and with the store its key is not offered to be moved.
    if (settings.file.untrusted) {
      if (store == nullptr) {
        std::string reasons;
        for (const std::string& reason : settings.file.reasons) {
          reasons += (reasons.empty() ? "" : "; ") + reason;
        }
        return unsaved(reasons);
      }
    } else {
      Result<std::optional<std::string>> current = readConfigText(run.ctx.os().files, path);
      // With the store, the file is read only to offer moving its key.
      if (!current && store == nullptr) return unsaved(current.error().message());
      if (current) text = current->value_or("");
    }
  }
  // A file that cannot take a key refuses before the key is asked for.
  if (Result<std::string> trial = withAPIKey(text, "k"); !trial && store == nullptr) {
    return unsaved(trial.error().message());
  }

  Result<std::string> typed = readKey(run);
  if (!typed) {
    if (typed.error().interrupted()) {
      return Error("interrupted; nothing was saved", typed.error().facts());
    }
    return typed.error();
  }
  const std::string key = base::trimSpace(*typed);
  if (key.empty()) return Error("no key was given; nothing was saved");
  if (Error err = checkKeyText(key)) return Error::wrap("", err, "; nothing was saved");

  base::Config checking = run.config;
  checking.APIKey = key;
  if (Error invalid = base::validateConfig(checking)) return invalid;
  Result<service::UsageResponse> usage = service::getUsage(run.ctx, checking);
  if (!usage) {
    const Error& err = usage.error();
    if (err.interrupted()) return Error("interrupted; nothing was saved", err.facts());
    std::string reason = err.refusal() == base::Refusal::kKey ? "the service refused the key: "
                                                              : "the key could not be checked: ";
    return Error(base::redact(reason + err.message() + "; nothing was saved", key));
  }
  std::vector<std::pair<std::string, Value>> members = {
      {"available_documents", usage->AvailableDocuments}, {"status", "saved"}};
  std::vector<std::string> notes;
  if (store != nullptr) {
    const std::string target = credentialTarget(checking.BaseURL);
    if (Error err = store->write(target, key)) {
      return Error(base::redact("cannot save the key in the " + store->name() + ": " +
                                    err.message() + "; nothing was saved",
                                key));
    }
    members.emplace_back("credential", target);
  } else {
    Result<std::string> edited = withAPIKey(text, key);
    if (!edited) return unsaved(edited.error().message());
    if (Error written = writeConfigFile(run.ctx, path, *edited)) {
      return Error(base::redact(written.message(), key));
    }
    members.emplace_back("config_file", path);
  }
  if (const char* variable = keyVariableSet(run.ctx.os().env)) {
    notes.push_back(std::string(variable) + " is set and wins over the " +
                    (store != nullptr ? "credential" : "file") +
                    ": unset it to use the key saved here");
  }
  if (store != nullptr && !path.empty()) offerToMove(run, text, members, notes);
  if (!notes.empty()) {
    std::string note = notes.front();
    for (std::size_t i = 1; i < notes.size(); ++i) note += "; " + notes[i];
    members.emplace_back("note", note);
  }
  return base::redactedValue(checking, base::sortedObject(std::move(members)));
}

namespace {

// The record's "problem": the key's, else the configuration check's refusal.
std::string configurationProblem(const Settings& settings) {
  if (!settings.keyProblem.empty()) return settings.keyProblem;
  if (Error invalid = base::validateConfig(settings.config)) return invalid.message();
  return {};
}

// Why the ledger cannot be kept where the settings say: the setting's problem, or the reason
// no state folder is known. Empty when it can.
std::string ledgerProblem(const ledger::Place& place) {
  if (!place.problem.empty()) return place.problem;
  if (place.store == ledger::Place::Store::kNone) return platform::noStateDirectory();
  return {};
}

}  // namespace

Value settingsRecord(const Settings& settings, platform::Env& env) {
  const base::Config& config = settings.config;
  const ledger::Place place = ledger::placeOf(env, config.Ledger);
  const char* store = place.store == ledger::Place::Store::kTeam    ? "postgresql"
                      : place.store == ledger::Place::Store::kLocal ? "sqlite"
                                                                    : "none";
  std::vector<std::pair<std::string, Value>> where = {
      {"source",
       sourceWords(settings, settings.ledgerSource, "", base::kLedgerVariable, "built-in")},
      {"store", place.problem.empty() ? store : "none"},
      {"value", place.shown}};
  if (std::string problem = ledgerProblem(place); !problem.empty()) {
    where.emplace_back("problem", problem);
  }
  Value reasons = Value::array();
  for (const std::string& reason : settings.file.reasons) reasons.push_back(reason);
  std::vector<std::pair<std::string, Value>> members = {
      {"api_key",
       base::sortedObject({{"source", sourceWords(settings, settings.keySource, "--key",
                                                  base::kAPIKeyVariable, "none")},
                           {"value", config.APIKey.empty() ? "" : base::kRedactedMarker}})},
      {"base_url",
       base::sortedObject({{"source", sourceWords(settings, settings.urlSource, "--api-url",
                                                  base::kAPIURLVariable, "built-in")},
                           {"value", config.BaseURL}})},
      {"config_file", base::sortedObject({{"path", settings.file.path},
                                          {"status", fileStatus(settings.file.use)},
                                          {"reasons", std::move(reasons)}})},
      {"ledger", base::sortedObject(std::move(where))}};
  if (std::string problem = configurationProblem(settings); !problem.empty()) {
    members.emplace_back("problem", problem);
  }
  return base::sortedObject(std::move(members));
}

Error settingsProblem(const Settings& settings, platform::Env& env) {
  if (std::string problem = configurationProblem(settings); !problem.empty()) {
    return Error(problem);
  }
  if (!settings.file.reasons.empty()) {
    return Error(configFileShown() +
                 (settings.file.use == FileUse::kIgnored ? " counts for nothing: "
                                                         : " counts only in part: ") +
                 settings.file.reasons.front());
  }
  const ledger::Place place = ledger::placeOf(env, settings.config.Ledger);
  if (!place.problem.empty()) return Error(place.problem);
  if (std::string problem = ledgerProblem(place); !problem.empty()) {
    return Error("the ledger of paid jobs has no place: " + problem);
  }
  return {};
}

}  // namespace cli
