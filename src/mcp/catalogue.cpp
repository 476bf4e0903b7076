/*
 * Turns the rows of the table of tools into catalogue entries and those entries into JSON.
 * pdfTools passes each row to catalogueEntry, which copies the texts, derives an input schema from
 * the row's arguments, maps its hints to annotations and attaches the shared icon. toValue is a
 * separate last step that encodes one finished entry. Apart from the icon value, nothing is kept
 * between calls, so a change to a row shows up in the catalogue without a second place to edit.
 */
#include "mcp/catalogue.h"

#include <utility>

#include "mcp/icon_uri.h"
#include "mcp/tools.h"

namespace mcp {
namespace {

using base::Value;

// A property schema: a string argument with its description.
Value stringProperty(std::string_view description) {
  return base::sortedObject({{"type", "string"}, {"description", std::string(description)}});
}

// A property schema: a whole number within bounds, with its description.
Value integerProperty(const ToolArgument& argument) {
  return base::sortedObject({{"type", "integer"},
                             {"minimum", argument.least},
                             {"maximum", argument.most},
                             {"description", std::string(argument.description)}});
}

// A property schema: true or false, with its description.
Value booleanProperty(std::string_view description) {
  return base::sortedObject({{"type", "boolean"}, {"description", std::string(description)}});
}

// An input schema that accepts only the given properties.
Value schema(Value properties, Value required) {
  return base::sortedObject({{"type", "object"},
                             {"properties", std::move(properties)},
                             {"required", std::move(required)},
                             {"additionalProperties", false}});
}

// Just a read-only tool counts as idempotent, because repeating a call that spends may spend
// again. Both kSpending and kFolder are marked destructive; a further kind of hint would come out
// neither read-only nor destructive until it is added here.
Value annotations(Hints hints) {
  return base::sortedObject(
      {{"readOnlyHint", hints == Hints::kReadOnly},
       {"destructiveHint", hints == Hints::kSpending || hints == Hints::kFolder},
       {"idempotentHint", hints == Hints::kReadOnly},
       {"openWorldHint", true}});
}

Value inputSchema(const Tool& tool) {
  std::vector<std::pair<std::string, Value>> properties;
  Value required = Value::array();
  for (const ToolArgument& argument : tool.arguments) {
    // The bounds decide first: a positive `most` makes the argument an integer even if `flag` is
    // set. An integer argument therefore needs an upper bound above 0, or it is published as a
    // boolean or a string.
    properties.emplace_back(std::string(argument.name),
                            argument.most > 0 ? integerProperty(argument)
                            : argument.flag   ? booleanProperty(argument.description)
                                              : stringProperty(argument.description));
    if (argument.required) required.push_back(std::string(argument.name));
  }
  return schema(base::sortedObject(std::move(properties)), std::move(required));
}

}  // namespace

Value icons() {
  // Built on the first call and reused, since every catalogue entry carries the same icon.
  static const Value cached =
      Value::array({base::sortedObject({{"src", std::string(kIconURI)},
                                        {"mimeType", "image/svg+xml"},
                                        {"sizes", Value::array({"any"})}})});
  return cached;
}

Value toValue(const McpTool& tool) {
  Value entry = Value::object();
  entry["name"] = tool.Name;
  entry["title"] = tool.Title;
  entry["description"] = tool.Description;
  entry["inputSchema"] = tool.InputSchema;
  entry["annotations"] = tool.Annotations;
  entry["icons"] = tool.Icons;
  return entry;
}

McpTool catalogueEntry(const Tool& tool) {
  return {std::string(tool.name), std::string(tool.title), std::string(tool.description),
          inputSchema(tool),      annotations(tool.hints), icons()};
}

std::vector<McpTool> pdfTools() {
  std::vector<McpTool> catalogue;
  for (const Tool& tool : tools()) catalogue.push_back(catalogueEntry(tool));
  return catalogue;
}

}  // namespace mcp
