#include "mcp/tool_call.h"

#include <cmath>

#include "base/json_members.h"
#include "base/strings.h"
#include "mcp/tools.h"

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

// The arguments as name/value texts; a null value reads as the empty string and a repeated
// name keeps its later value. A number is taken, as written, only for an argument the tool
// declares as a whole number.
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

}  // namespace

Result<base::Value> toolCall(const platform::Context& ctx, const base::Config& config,
                             const Tool& tool, std::string_view rawArguments) {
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
  return tool.run(ctx, config, *args);
}

}  // namespace mcp
