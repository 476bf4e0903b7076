#pragma once

#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/folders.h"
#include "mcp/tools.h"
#include "platform/context.h"

namespace mcp {

// Runs one tool of the table with its raw "arguments" JSON text (empty when absent) and
// returns the value to send, or an error whose message becomes an error tool result: "tool
// arguments must be an object of strings", "unexpected argument %q", "%s must be a whole
// number from %d to %d", "%s must be true or false", or the tool's own.
base::Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                                   const Tool& tool, std::string_view rawArguments,
                                   Allowance& allowance);

// What a tool does with a path it is given.
enum class PathUse {
  kSource,  // reads the file and sends it
  kOutput,  // writes a new PDF file there
  kFolder,  // lists the folder, or writes outputs in it
};

// The refusal of a path a tool is given, before anything opens it, naming the argument: "%s
// must be an absolute local path"; "%s must be a local path, not a network or device path";
// "%s must name a file, not a device such as CON, NUL or COM1" (Windows); for an output "%s
// must not end in a dot or a space" (Windows), "%s must end in .pdf" (in any letter case) and
// "%s must not name a stream of a file (a colon after the drive's)" (Windows); then
// Folders::check. None for a path the tool may use.
base::Error checkPath(platform::Files& files, const Folders& folders, const std::string& path,
                      std::string_view argument, PathUse use);

}  // namespace mcp
