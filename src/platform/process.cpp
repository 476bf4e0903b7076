#include "platform/process.h"

#include "base/strings.h"

namespace platform {

bool pausesAtEnd(const RunStart& start) {
  // Explorer is the only parent with a person behind it and nobody else to read the output:
  // a terminal shares its console, and a scheduled task or a service may show a console
  // that nobody looks at.
  return base::equalFold(start.parentImage, "explorer.exe") && start.ownConsole &&
         start.consoleWindow && start.consoleInput;
}

}  // namespace platform
