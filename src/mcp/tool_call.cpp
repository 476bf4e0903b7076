#include "mcp/tool_call.h"

#include "base/json_members.h"
#include "base/strings.h"
#include "mcp/tools.h"

namespace mcp {
namespace {

using base::Error;
using base::Result;

// The arguments as name/value texts; a null value reads as the empty string and a repeated
// name keeps its later value.
Result<Arguments> readArguments(std::string_view raw) {
  Arguments args;
  if (raw.empty() || raw == "null") return args;
  std::optional<std::vector<base::JSONMember>> members = base::objectMembers(raw);
  if (!members) return Error("tool arguments must be an object of strings");
  for (const base::JSONMember& member : *members) {
    if (member.value == "null") {
      args[member.name].clear();
    } else if (member.value.front() == '"') {
      args[member.name] = base::unquoteJSON(member.value);
    } else {
      return Error("tool arguments must be an object of strings");
    }
  }
  return args;
}

bool declares(const Tool& tool, const std::string& name) {
  for (const ToolArgument& argument : tool.arguments) {
    if (argument.name == name) return true;
  }
  return false;
}

}  // namespace

Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                             const Tool& tool, std::string_view rawArguments) {
  Result<Arguments> args = readArguments(rawArguments);
  if (!args) return args.error();
  // Names the tool does not declare are refused before any of its own rules.
  for (const auto& [key, value] : *args) {
    if (!declares(tool, key)) return Error("unexpected argument " + base::quoted(key));
  }
  return tool.run(ctx, config, *args);
}

}  // namespace mcp
