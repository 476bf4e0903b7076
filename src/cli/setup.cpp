#include "cli/setup.h"

#include "base/json_members.h"
#include "base/redact.h"
#include "base/strings.h"
#include "cli/terminal.h"
#include "ledger/ledger.h"
#include "platform/env.h"
#include "platform/files.h"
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

std::string sourceWords(Source source, const char* flag, const char* variable, const char* none) {
  switch (source) {
    case Source::kFlag:
      return flag;
    case Source::kEnvironment:
      return variable;
    case Source::kFile:
      return configFileShown();
    case Source::kDefault:
      break;
  }
  return none;
}

}  // namespace

Error withKeyOrigin(const Error& err, Source source) {
  if (!err || err.refusal() != base::Refusal::kKey || source == Source::kDefault) return err;
  return Error::wrap("", err, "; the service refused " + keyOrigin(source));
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
  const std::string& path = settings.file.path;
  if (path.empty()) {
    return Error(std::string("no home directory: ") + platform::homeVariable() +
                 " is not set; nothing was saved");
  }
  auto unsaved = [&](const std::string& reason) {
    return Error("cannot save the key in " + path + ": " + reason +
                 "; fix or remove the file, then run tagmend login again");
  };
  removeAbandonedConfigCopies(run.ctx.os(), path);
  // The edit keeps the file's other settings, which another account may have chosen.
  if (settings.file.untrusted) {
    std::string reasons;
    for (const std::string& reason : settings.file.reasons) {
      reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    return unsaved(reasons);
  }
  Result<std::optional<std::string>> current = readConfigText(run.ctx.os().files, path);
  if (!current) return unsaved(current.error().message());
  const std::string text = current->value_or("");
  // A file that cannot take a key refuses before the key is asked for.
  if (Result<std::string> trial = withAPIKey(text, "k"); !trial) {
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
  Result<std::string> edited = withAPIKey(text, key);
  if (!edited) return unsaved(edited.error().message());
  if (Error written = writeConfigFile(run.ctx, path, *edited)) {
    return Error(base::redact(written.message(), key));
  }

  std::vector<std::pair<std::string, Value>> members = {
      {"available_documents", usage->AvailableDocuments},
      {"config_file", path},
      {"status", "saved"}};
  std::optional<std::string> variable = run.ctx.os().env.get(base::kAPIKeyVariable);
  if (variable && !variable->empty()) {
    members.emplace_back("note", std::string(base::kAPIKeyVariable) +
                                     " is set and wins over the file: unset it to use the key "
                                     "saved here");
  }
  return base::redactedValue(checking, base::sortedObject(std::move(members)));
}

Value settingsRecord(const Settings& settings, platform::Env& env) {
  const base::Config& config = settings.config;
  const ledger::Place place = ledger::placeOf(env, config.Ledger);
  const char* store = place.store == ledger::Place::Store::kTeam    ? "postgresql"
                      : place.store == ledger::Place::Store::kLocal ? "sqlite"
                                                                    : "none";
  std::vector<std::pair<std::string, Value>> where = {
      {"source", sourceWords(settings.ledgerSource, "", base::kLedgerVariable, "built-in")},
      {"store", place.problem.empty() ? store : "none"},
      {"value", place.shown}};
  if (!place.problem.empty()) where.emplace_back("problem", place.problem);
  Value reasons = Value::array();
  for (const std::string& reason : settings.file.reasons) reasons.push_back(reason);
  std::vector<std::pair<std::string, Value>> members = {
      {"api_key",
       base::sortedObject(
           {{"source", sourceWords(settings.keySource, "--key", base::kAPIKeyVariable, "none")},
            {"value", config.APIKey.empty() ? "" : base::kRedactedMarker}})},
      {"base_url", base::sortedObject({{"source", sourceWords(settings.urlSource, "--api-url",
                                                              base::kAPIURLVariable, "built-in")},
                                       {"value", config.BaseURL}})},
      {"config_file", base::sortedObject({{"path", settings.file.path},
                                          {"status", fileStatus(settings.file.use)},
                                          {"reasons", std::move(reasons)}})},
      {"ledger", base::sortedObject(std::move(where))}};
  if (Error invalid = base::validateConfig(config)) {
    members.emplace_back("problem", invalid.message());
  }
  return base::sortedObject(std::move(members));
}

}  // namespace cli
