#include "cli/output.h"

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

}  // namespace cli
