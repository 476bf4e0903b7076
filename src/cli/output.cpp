/*
 * Formats what the program prints: failure lines, whole JSON documents, and JSON arrays written
 * piece by piece.
 */
#include "cli/output.h"

#include "base/redact.h"
#include "base/strings.h"
#include "cli/terminal.h"

namespace cli {

std::string failureLine(const base::Error& error) {
  return "tagmend: " + forTerminal(error.message()) + "\n";
}

base::Error printJSON(platform::Writer& out, const base::Value& value) {
  base::Result<std::string> text = base::encodeJSON(value, /*indent=*/true);
  if (!text) return text.error();
  *text += '\n';
  return out.write(*text);
}

base::Error ArrayPrinter::add(const base::Value& element) {
  base::Result<std::string> text =
      base::encodeJSON(base::redactedValue(config_, element), /*indent=*/true);
  if (!text) return text.error();
  // The element one level in, as the whole array's encoding would place it.
  std::string piece = count_ == 0 ? "[\n  " : ",\n  ";
  // JSON escapes newlines inside strings, so this indents only the layout.
  for (char c : *text) {
    piece += c;
    if (c == '\n') piece += "  ";
  }
  ++count_;
  return out_.write(piece);
}

// The last element ended without a newline, so one precedes the bracket.
base::Error ArrayPrinter::finish() { return out_.write(count_ == 0 ? "[]\n" : "\n]\n"); }

}  // namespace cli
