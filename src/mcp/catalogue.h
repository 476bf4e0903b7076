#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace mcp {

// One tool of the catalogue; encoded with its members in this order.
struct McpTool {
  std::string Name;
  std::string Title;
  std::string Description;
  base::Value InputSchema;
  base::Value Annotations;
  base::Value Icons;
};

// The icon of the server and of every tool, as "icons" lists it: the picture of the bundle's
// icon (a page with a check mark on a blue tile) as an SVG in a data URI, for any size.
base::Value icons();

base::Value toValue(const McpTool& tool);

struct Tool;

// The catalogue entry of one row of the table of tools: each argument a string property, an
// integer one with its bounds or a boolean one, the required ones listed in the row's order,
// the hints as annotations, and the icon.
McpTool catalogueEntry(const Tool& tool);

// The eight tools, built anew on every call from the table of tools. Every input schema holds
// only "type", "properties", "required" and "additionalProperties" at its top, the form every
// assistant's back end accepts.
std::vector<McpTool> pdfTools();

}  // namespace mcp
