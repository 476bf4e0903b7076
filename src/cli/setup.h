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
// saves it as "api_key" in ~/.tagmend.yaml, keeping the file's other content
// (writeConfigFile). Returns the record {"available_documents", "config_file", "status":
// "saved"}, with a "note" when TAGMEND_API_KEY is set and so wins over the file. The key is
// in no text it returns. Refuses, saving nothing, with "tagmend login takes no --key; it asks
// for the key, or reads it from standard input with --key-stdin", "standard input is not a
// terminal; to give the key there, run tagmend login --key-stdin", "no home directory: %s is
// not set; nothing was saved", "cannot save the key in %s: %s; fix or remove the file, then
// run tagmend login again" (also for a file another account could have written, with its
// trustReasons), "no key was given; nothing was saved", "an API key is printable
// ASCII without blanks; nothing was saved", "the service refused the key: %s; nothing was
// saved", "the key could not be checked: %s; nothing was saved", "interrupted; nothing was
// saved", the configuration's check of the base URL, or the file system's error.
base::Result<base::Value> login(const Invocation& run);

// `tagmend config`: the record of where each setting comes from: "api_key" and "base_url",
// each with its "source" ("--key" or "--api-url", the variable, "~/.tagmend.yaml", else
// "none" or "built-in") and "value" (the key as "[REDACTED]", "" when there is none);
// "config_file" with its "path", "status" ("used", "ignored", "absent" or "no home
// directory") and "reasons"; "ledger" with its "source" (TAGMEND_LEDGER, the file, or
// "built-in" for the state folder's), "store" ("sqlite", "postgresql", or "none" when there
// is no ledger or the setting cannot be used), "value" (the database's path or the team
// ledger's URL, any password in it hidden) and, when the setting cannot be used, "problem";
// and "problem", the configuration check's refusal, when it has one.
base::Value settingsRecord(const Settings& settings, platform::Env& env);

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
base::Error withKeyOrigin(const base::Error& err, Source source);

}  // namespace cli
