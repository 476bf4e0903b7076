#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with the given arguments, standard input text and extra
// environment variables (set on top of a minimal environment: PATH, and HOME pointing at
// `home` when not empty, with XDG_STATE_HOME and XDG_CONFIG_HOME below it unless the extra
// variables name them; on Windows USERPROFILE at `home`, with APPDATA and LOCALAPPDATA below
// it), and collects both output streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", const std::string& home = "",
                     const std::string& workDir = "");

#ifndef _WIN32
// The built tagmend program started in the background as runTagmend starts it, with its
// standard output and error written to files; ended with SIGKILL when destroyed unwaited.
class StartedTagmend {
 public:
  StartedTagmend(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& home,
                 const std::string& workDir, const std::string& outPath,
                 const std::string& errPath);
  ~StartedTagmend();
  StartedTagmend(const StartedTagmend&) = delete;
  StartedTagmend& operator=(const StartedTagmend&) = delete;

  // Sends the signal; false when the program has ended.
  bool signal(int number);
  // Waits for the end: the exit status, or 128 plus the number of the signal that ended it.
  int wait();

 private:
  int pid_ = -1;
  bool waited_ = false;
};

// Runs the built tagmend program as runTagmend does, but with standard error on a new
// pseudo-terminal in raw mode (no line ends translated): `err` holds what the terminal was
// given. Standard input is empty.
RunResult runTagmendOnTerminal(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& home, const std::string& workDir);
#endif

// Runs the built tagmend program.
RunResult runTagmend(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& input = "", const std::string& home = "",
                     const std::string& workDir = "");

}  // namespace testsupport
