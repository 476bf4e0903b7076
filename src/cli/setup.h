#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "platform/context.h"

// Setting the program up for its user: the key saved once, and where each setting comes from.
namespace cli {

// `tagmend login`: asks for the key on the terminal without showing it (or, with
// --key-stdin, reads the first line of standard input), checks it with one usage read, and
// saves it: with the system's store of secrets (the Windows Credential Manager) as the
// credential credentialTarget names for the base URL, else as "api_key" in ~/.tagmend.yaml,
// keeping the file's other content (writeConfigFile). Returns the record
// {"available_documents", "config_file" or "credential" (its target), "status": "saved"}, with
// a "note" when TAGMEND_API_KEY or TAGMEND_API_KEY_FILE is set and so wins over what was
// saved. With the store, a key that the file still holds is offered to be moved: at a
// terminal the user is asked whether to remove it from the file ("moved_from" names the file
// it left; a file left with no settings is removed); otherwise a "note" says it is still
// there. A file another account could have written is never edited. The key is in no text it
// returns. Refuses, saving nothing, with "tagmend login takes no --key; it asks for the key,
// or reads it from standard input with --key-stdin", "standard input is not a terminal; to
// give the key there, run tagmend login --key-stdin", "no home directory: %s is not set;
// nothing was saved", "cannot save the key in %s: %s; fix or remove the file, then run
// tagmend login again" (also, without the store, for a file another account could have
// written, with its trustReasons), "cannot save the key in the %s: %s; nothing was saved"
// (the store), "no key was given; nothing was saved", "an API key is printable ASCII without
// blanks; nothing was saved", "the service refused the key: %s; nothing was saved", "the key
// could not be checked: %s; nothing was saved", "interrupted; nothing was saved", the
// configuration's check of the base URL, or the file system's error.
base::Result<base::Value> login(const Invocation& run);

// `tagmend config`: the record of where each setting comes from: "api_key" and "base_url",
// each with its "source" ("--key" or "--api-url", the variable, "TAGMEND_API_KEY_FILE
// (PATH)", the store and its credential, "~/.tagmend.yaml", else "none" or "built-in") and
// "value" (the key as "[REDACTED]", "" when there is none); "config_file" with its "path",
// "status" ("used", "ignored", "absent" or "no home directory") and "reasons"; "ledger" with
// its "source" (TAGMEND_LEDGER, the file, or "built-in" for the state folder's), "store"
// ("sqlite", "postgresql", or "none" when there is no ledger or the setting cannot be used),
// "value" (the database's path or the team ledger's URL, any password in it hidden) and, when
// the setting cannot be used or no state folder is known, "problem"; and "problem", the key's
// problem (Settings::keyProblem) or the configuration check's refusal, when there is one.
base::Value settingsRecord(const Settings& settings, platform::Env& env);

// The first problem that the record of settingsRecord reports, for the one failure line of
// `tagmend config`: its "problem"; "%s counts for nothing: REASON" for an ignored file, "%s
// counts only in part: REASON" for one with reasons; the ledger setting's problem, or "the
// ledger of paid jobs has no place: REASON". None when it reports none.
base::Error settingsProblem(const Settings& settings, platform::Env& env);

// Writes `text` as the file at `path` in one step that never leaves a partial file under
// that name: a temporary file ".tagmend-NNN.yaml" beside it that the user alone may open from
// its creation on, flushed to the disk, then renamed over `path` (platform::replaceWhole). The
// temporary file goes on every way out but a kill.
base::Error writeConfigFile(const platform::Context& ctx, const std::string& path,
                            std::string_view text);

// Removes the temporary files, which may hold a key, that a writeConfigFile of `path` stopped
// by a kill left beside it; those of a run still writing stay. login and config call it.
void removeAbandonedConfigCopies(platform::Platform& os, const std::string& path);

// The failure with, when the service refused the key (401 or 403), where that key came
// from: "%w; the service refused the key from TAGMEND_API_KEY" and the like (keyOrigin).
// Any other failure comes back unchanged.
base::Error withKeyOrigin(const base::Error& err, const Settings& settings);

}  // namespace cli
