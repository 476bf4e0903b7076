#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/context.h"
#include "platform/streams.h"

namespace cli {

// Runs one command line: flags, configuration, help and version, then one command (batch's
// folder in the words it stands for: platform::directoryOperandWords). Writes
// the command's result to out and the flag parser's texts to err; returns the failure for
// the caller to report as "tagmend: MESSAGE".
base::Error runCLI(platform::Platform& os, const std::vector<std::string>& args,
                   platform::Reader& in, platform::Writer& out, platform::Writer& err);

}  // namespace cli
