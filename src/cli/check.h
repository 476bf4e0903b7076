#pragma once

#include "base/error.h"
#include "cli/commands.h"

namespace cli {

// `tagmend check PATH...`: the local facts (pdf::Facts) of each file named, and of the source
// PDFs of each folder named (workflow::findSources; with --recursive, of its whole tree), as
// one JSON array printed as each file is read: {"path": ...} followed by the facts' members,
// or "readable" false and the "error" of a file that could not be opened. Sends nothing and
// needs no key. Fails, before anything is printed, with the file system's error for an operand
// that is not there, or when qpdf cannot be loaded; with a folder's listing error.
base::Error checkFiles(const Invocation& run);

}  // namespace cli
