#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// One member of a JSON object: its name decoded, its value as the bytes received.
struct RawMember {
  std::string name;
  std::string_view value;
};

// Whether the text holds exactly one well-formed JSON value (white space around it allowed)
// that nests no deeper than base::kMaxJSONDepth.
bool isJSON(std::string_view text);

// The members of the JSON object in the text, in the order received, duplicates included;
// nullopt when the text is not one well-formed JSON object (isJSON).
std::optional<std::vector<RawMember>> objectMembers(std::string_view text);

// The text of a raw JSON string value (the literal with its quotation marks).
std::string decodeString(std::string_view raw);

}  // namespace mcp
