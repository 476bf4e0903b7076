// Redaction: the first bytes make a key, the rest is a text; whatever comes back never holds
// the key, unless it is one of the two fixed fallback objects. Keys are drawn from lower-case
// letters, digits and the characters that JSON escapes, so that no key can be made of the
// marker's own letters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t keyLen = std::min<std::size_t>(data[0] % 16 + 1, size - 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Config config;
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789-_.\"\\<>&/\n\t ";
  for (char c : rest.substr(0, keyLen)) {
    config.APIKey += kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
  }
  std::string_view text = rest.substr(keyLen);
  if (config.APIKey.empty()) return 0;

  // Values of every kind: the text as a string, inside an object, and as JSON when it is.
  base::Value values[3] = {base::Value(std::string(text)),
                           base::sortedObject({{std::string(text), std::string(text)}}), nullptr};
  if (base::Result<base::Value> parsed = base::parseGeneric(text)) values[2] = *parsed;
  for (const base::Value& v : values) {
    base::Value cleaned = base::redactedValue(config, v);
    base::Result<std::string> out = base::encodeJSON(cleaned);
    if (!out) __builtin_trap();
    bool fallback = cleaned.is_object() && cleaned.size() == 1 && cleaned.contains("error") &&
                    (cleaned["error"] == "Unable to encode API result" ||
                     cleaned["error"] == "Unable to encode API result safely");
    std::string escapedKey = base::quoteJSON(config.APIKey);
    escapedKey = escapedKey.substr(1, escapedKey.size() - 2);
    if (!fallback && out->find(escapedKey) != std::string::npos) __builtin_trap();
  }
  if (base::redact(text, config.APIKey).find(config.APIKey) != std::string::npos) __builtin_trap();
  return 0;
}
