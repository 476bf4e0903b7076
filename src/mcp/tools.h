#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/credit_limit.h"
#include "mcp/folders.h"
#include "platform/context.h"

namespace mcp {

// A tool call's arguments: names to texts; an argument that is not there reads as empty.
using Arguments = std::map<std::string, std::string>;

// The argument of that name, or empty.
std::string argumentOf(const Arguments& args, const std::string& name);

// The behaviour hints of a tool.
enum class Hints {
  kReadOnly,  // reads only; the same call gives the same answer
  kSpending,  // reserves an organization credit: refused once the session's limit is reached
  kDownload,  // creates a new local file, never replacing one
  kFolder,    // works a folder: spends what the session's limit leaves, writes new files
};

// One argument of a tool: a string the tool's input schema declares, a whole number, or a
// flag.
struct ToolArgument {
  std::string_view name;
  std::string_view description;
  bool required;
  // A whole number from `least` to `most` rather than a text, when `most` is above zero.
  std::int64_t least = 0;
  std::int64_t most = 0;
  // true or false rather than a text; it reaches the tool as "true", "false", or empty when
  // left out.
  bool flag = false;
};

// What the session lets each call do: spend from its credit limit (a call counts what the
// service accepted of it, or may have) and touch the folders it names.
struct Allowance {
  CreditLimit& credits;
  const Folders& folders;
};

// One tool: the table row that both the catalogue and the dispatch of tool calls come from.
struct Tool {
  std::string_view name;
  std::string_view title;  // the short human name that hosts show instead of the name
  std::string_view description;
  std::vector<ToolArgument> arguments;
  Hints hints;
  base::Result<base::Value> (*run)(const platform::Context& ctx, const base::Config& config,
                                   const Arguments& args, Allowance& allowance);
  // What the assistant is told after a result, such as to call again; empty for nothing.
  // Null for a tool that never says more than its result.
  std::string (*note)(const base::Value& result) = nullptr;
};

// The eight tools, in catalogue order.
std::span<const Tool> tools();

// The tool of that name, compared byte for byte, or nullptr.
const Tool* findTool(std::string_view name);

}  // namespace mcp
