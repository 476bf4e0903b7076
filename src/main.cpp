#include "cli/output.h"
#include "cli/run_cli.h"
#include "platform/context.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/system_http.h"

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  platform::watchInterrupts();
  platform::SystemRandom random;
  platform::RealFiles files{random};
  platform::RealEnv env;
  platform::RealClock clock;
  platform::SystemHttp http{env, clock};
  platform::Platform os{files, env, clock, http, random};
  platform::FdReader in(0);
  platform::FdWriter out(1, "standard output"), err(2, "standard error");
  if (base::Error e = cli::runCLI(os, platform::programArguments(argc, argv), in, out, err)) {
    (void)err.write(cli::failureLine(e));
    // A run the user stopped ends as a shell expects of an interrupted program.
    if (int interrupted = platform::interruption()) return interrupted;
    return 1;
  }
  return 0;
}
