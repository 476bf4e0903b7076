#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// The one reader of JSON object members, for the service's records and the tool server's
// messages alike: each member with its name decoded and its value as the bytes received, so
// that a reader decodes only what it uses and can hand a raw value on unchanged.
struct JSONMember {
  std::string name;
  std::string_view value;
};

// Whether the text holds exactly one well-formed JSON value (white space around it allowed)
// that nests no deeper than kMaxJSONDepth. A byte order mark is not part of JSON.
bool isJSON(std::string_view text);

// The members of the JSON object in the text, in the order received, repeated names
// included; nullopt when the text is not one well-formed JSON object (isJSON).
std::optional<std::vector<JSONMember>> objectMembers(std::string_view text);

// The text without the UTF-8 byte order mark it may begin with.
std::string_view withoutByteOrderMark(std::string_view text);

// The text of a raw JSON string value (the literal with its quotation marks).
std::string unquoteJSON(std::string_view raw);

// The two rules by which a member is matched to a name; a reader goes through the members
// in the order received, so that of a repeated member the later one counts.

// The field that a member fills, as an index into the record's JSON names: the field of
// exactly that name, else one whose name differs from it only in letter case; nullopt when
// none. Records of the service and the messages of the tool server are read this way, so
// that a peer that writes "Job_ID" or "Method" is understood, while an exact name always
// wins over a field that differs from it in case alone.
std::optional<std::size_t> fieldFor(std::string_view member,
                                    std::span<const std::string_view> names);

// The raw value of the last member of exactly that name. For names that a protocol fixes
// byte for byte (the tool server's "_meta" and its keys, "cursor"): there a name in other
// letter case is another member.
std::optional<std::string_view> lastMember(const std::vector<JSONMember>& members,
                                           std::string_view name);

}  // namespace base
