
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/run_cli.h"
#include "platform/context.h"
#include "platform/interrupt.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/system_http.h"

int main(int argc, char** argv) {
  platform::restrictLibrarySearch();
  platform::keepMemoryOutOfDumps();
  platform::prepareStandardStreams();
  platform::prepareMemory();
  platform::watchInterrupts();
  platform::SystemRandom random;
  platform::RealFiles files{random};
  platform::RealEnv env;
  platform::RealClock clock;
  platform::SystemHttp http{env, clock};
  platform::Platform os{files, env, clock, http, random};
  os.newHttp = [&] { return std::make_unique<platform::SystemHttp>(env, clock); };
  std::unique_ptr<platform::KeyStore> keys = platform::systemKeyStore();
  os.keyStore = keys.get();
  platform::FdReader in(0);
  platform::FdWriter out(1, "standard output"), err(2, "standard error");
  std::vector<std::string> args = platform::programArguments(argc, argv);
  base::Error e = cli::runCLI(os, args, in, out, err);
  if (e) (void)err.write(cli::failureLine(e));
  // A run the user stopped ends at once, as a shell expects of an interrupted program.
  if (int interrupted = platform::interruption(); e && interrupted) return interrupted;
  // The tool server never waits: its client, not a person, reads what it writes.
  if (cli::runsForPeople(args)) platform::waitForKeyInOwnConsole();
  return e ? 1 : 0;
}
