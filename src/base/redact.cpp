/*
 * Replaces the configured API key in text and in JSON values; redactedValue works on the encoded
 * text, so that one pass reaches member names and nested strings alike.
 */
#include "base/redact.h"

#include "base/strings.h"

namespace base {

std::string redact(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  return replaceAll(text, key, kRedactedMarker);
}

Value redactedValue(const Config& config, const Value& value) {
  if (config.APIKey.empty()) return value;
  Result<std::string> encoded = encodeJSON(value);
  if (!encoded) return sortedObject({{"error", "Unable to encode API result"}});
  std::string escapedKey = quoteJSON(config.APIKey);
  // Without its quotation marks the key also matches in the middle of a longer string.
  escapedKey = escapedKey.substr(1, escapedKey.size() - 2);
  std::string cleaned = redact(*encoded, escapedKey);
  Result<Value> tree = parseGeneric(cleaned);
  if (!tree) return sortedObject({{"error", "Unable to encode API result safely"}});
  return *tree;
}

}  // namespace base
