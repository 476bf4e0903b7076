#include "cli/output.h"

namespace cli {

base::Error printJSON(platform::Writer& out, const base::Value& value) {
  base::Result<std::string> text = base::encodeJSON(value, /*indent=*/true);
  if (!text) return text.error();
  *text += '\n';
  return out.write(*text);
}

}  // namespace cli
