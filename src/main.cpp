#include <csignal>
#include <string>
#include <vector>

#include "cli/run_cli.h"
#include "platform/curl_http.h"
#include "platform/streams.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed output is a write error, not a killed process
  platform::RealFiles files;
  platform::RealEnv env;
  platform::RealClock clock;
  platform::CurlHttp http;
  base::Platform os{files, env, clock, http};
  platform::FdReader in(0);
  platform::FdWriter out(1, "standard output"), err(2, "standard error");
  if (base::Error e =
          cli::runCLI(os, std::vector<std::string>(argv + 1, argv + argc), in, out, err)) {
    (void)err.write("tagmend: " + e.message() + "\n");
    return 1;
  }
  return 0;
}
