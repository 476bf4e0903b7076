#include "mcp/tool_call.h"

#include <cmath>

#include "base/json_members.h"
#include "base/paths.h"
#include "base/strings.h"
#include "mcp/tools.h"
#include "platform/files.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;

const ToolArgument* declared(const Tool& tool, std::string_view name) {
  for (const ToolArgument& argument : tool.arguments) {
    if (argument.name == name) return &argument;
  }
  return nullptr;
}

bool isWholeNumber(const ToolArgument* argument) {
  return argument != nullptr && argument->most > 0;
}

bool isFlag(const ToolArgument* argument) { return argument != nullptr && argument->flag; }

// The arguments as name/value texts; a null value reads as the empty string and a repeated
// name keeps its later value. A number is taken, as written, only for an argument the tool
// declares as a whole number, and true or false only for a flag.
Result<Arguments> readArguments(const Tool& tool, std::string_view raw) {
  Arguments args;
  if (raw.empty() || raw == "null") return args;
  std::optional<std::vector<base::JSONMember>> members = base::objectMembers(raw);
  if (!members) return Error("tool arguments must be an object of strings");
  for (const base::JSONMember& member : *members) {
    if (member.value == "null") {
      args[member.name].clear();
    } else if (member.value.front() == '"') {
      args[member.name] = base::unquoteJSON(member.value);
    } else if (isWholeNumber(declared(tool, member.name))) {
      args[member.name] = std::string(member.value);
    } else if (isFlag(declared(tool, member.name)) &&
               (member.value == "true" || member.value == "false")) {
      args[member.name] = std::string(member.value);
    } else {
      return Error("tool arguments must be an object of strings");
    }
  }
  return args;
}

// The whole number a text holds, as a JSON number or as the text of one ("30", 30, 30.0).
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  if (text.find_first_not_of("0123456789+-.eE \t") != std::string_view::npos) return std::nullopt;
  base::Value value = base::Value::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::floor(number) == number && std::fabs(number) < 1e15) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// Refused before the path is touched: opening a share, by its name or through a mapped drive
// (platform::remotePath), makes Windows sign in to that server as the user, unless a folder
// the tools may use names it; a device path reaches more than files.
std::string notLocal(std::string_view argument) {
  return std::string(argument) + " must be a local path, not a network or device path";
}

// Refused before the path is touched: opening a device name can block or act on the device
// (a serial port), and a name that ends in a dot or a space is one that Windows drops or,
// written through "\\?\", one that Explorer cannot open or delete.
std::string deviceName(std::string_view argument) {
  return std::string(argument) + " must name a file, not a device such as CON, NUL or COM1";
}
std::string droppedEnd(std::string_view argument) {
  return std::string(argument) + " must not end in a dot or a space";
}

bool endsInPDF(std::string_view path) {
  return path.size() >= 4 && base::toLowerASCII(path.substr(path.size() - 4)) == ".pdf";
}

}  // namespace

// Every path a tool is given passes here before anything opens it.
base::Error checkPath(platform::Files& files, const Folders& folders, const std::string& path,
                      std::string_view argument, PathUse use) {
  if (!platform::isAbsPath(path)) {
    return Error(std::string(argument) + " must be an absolute local path");
  }
  if (std::optional<platform::RemotePath> remote = platform::remotePath(path)) {
    if (!folders.holdsShared(*remote, path)) return Error(notLocal(argument));
  } else if (base::isNetworkOrDevicePath(path)) {
    return Error(notLocal(argument));
  }
  if (platform::isDeviceName(path)) return Error(deviceName(argument));
  if (use == PathUse::kOutput) {
    if (platform::endsInDroppedChars(path)) return Error(droppedEnd(argument));
    // Only a PDF is written: no name that a shell, a desktop or a login would run.
    if (!endsInPDF(path)) return Error(std::string(argument) + " must end in .pdf");
    // A stream is written beside the file's own contents, where no listing shows it.
    if (platform::namesStream(path)) {
      return Error(std::string(argument) +
                   " must not name a stream of a file (a colon after the drive's)");
    }
  }
  return folders.check(files, path, argument);
}

Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                             const Tool& tool, std::string_view rawArguments,
                             Allowance& allowance) {
  Result<Arguments> args = readArguments(tool, rawArguments);
  if (!args) return args.error();
  // Names the tool does not declare are refused before any of its own rules.
  for (const auto& [key, value] : *args) {
    if (!declared(tool, key)) return Error("unexpected argument " + base::quoted(key));
  }
  // A whole number reaches the tool as its decimal text; an empty one as left out.
  for (auto& [key, value] : *args) {
    const ToolArgument* argument = declared(tool, key);
    if (!isWholeNumber(argument) || value.empty()) continue;
    std::optional<std::int64_t> number = wholeNumber(value);
    if (!number || *number < argument->least || *number > argument->most) {
      return Error(key + " must be a whole number from " + std::to_string(argument->least) +
                   " to " + std::to_string(argument->most));
    }
    value = std::to_string(*number);
  }
  for (const auto& [key, value] : *args) {
    if (isFlag(declared(tool, key)) && !value.empty() && value != "true" && value != "false") {
      return Error(key + " must be true or false");
    }
  }
  return tool.run(ctx, config, *args, allowance);
}

}  // namespace mcp
