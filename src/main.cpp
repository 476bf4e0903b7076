#include "cli/run_cli.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/system_http.h"

int main(int argc, char** argv) {
  platform::prepareStandardStreams();
  platform::RealFiles files;
  platform::RealEnv env;
  platform::RealClock clock;
  platform::SystemHttp http;
  base::Platform os{files, env, clock, http};
  platform::FdReader in(0);
  platform::FdWriter out(1, "standard output"), err(2, "standard error");
  if (base::Error e = cli::runCLI(os, platform::programArguments(argc, argv), in, out, err)) {
    (void)err.write("tagmend: " + e.message() + "\n");
    return 1;
  }
  return 0;
}
