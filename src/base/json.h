#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// A JSON value whose objects keep their members in the order they were added: records are
// built in declaration order, maps with their members sorted (sortedObject).
using Value = nlohmann::ordered_json;

// The one JSON writer. Members in the order held; strings with the standard escapes plus
// <, >, &, U+2028 and U+2029 as \u escapes and invalid UTF-8 as \ufffd; integers in
// decimal; doubles whole below 1e21 without fraction, otherwise in their shortest form,
// in exponent form below 1e-6 and from 1e21. Compact, or indented by two blanks per level.
// Fails with "json: unsupported value: ..." for NaN and infinities.
Result<std::string> encodeJSON(const Value& value, bool indent = false);

// The JSON string literal for s, quotation marks included.
std::string quoteJSON(std::string_view s);

// An object whose members are sorted by name in ascending byte order.
Value sortedObject(std::vector<std::pair<std::string, Value>> members);

// Parses text holding exactly one JSON value into a generic tree: objects with their
// members sorted by name (a repeated name keeps the later value), numbers as doubles.
// Fails with the parser's message.
Result<Value> parseGeneric(std::string_view text);

// Deepest nesting of arrays and objects that the program reads; deeper input is refused
// so that no reader or writer recurses without bound.
constexpr int kMaxJSONDepth = 500;

// Whether the JSON text nests arrays and objects deeper than kMaxJSONDepth.
bool nestsTooDeep(std::string_view text);

// The parser's message for invalid JSON, without the library's exception prefix.
std::string parseErrorText(const std::exception& e);

}  // namespace base
