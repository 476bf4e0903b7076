#pragma once

#include <string>
#include <vector>

namespace platform {

// Restricts where the process loads DLLs from to System32: on Windows the default search
// leaves out the program's own folder and the current directory, and the system DLLs that
// the program links for first use (winhttp.dll, bcrypt.dll, iphlpapi.dll, mpr.dll) are loaded
// from System32 by name, so that a DLL of that name planted beside tagmend.exe never runs.
// Nothing on POSIX systems, where the program's own folder is never searched. main calls it
// before anything else.
void restrictLibrarySearch();

// The command-line arguments after the program's name, as UTF-8 text. On Windows they come
// from the process's UTF-16 command line, not from argv.
std::vector<std::string> programArguments(int argc, char** argv);

// The words a directory operand stands for, as the user typed them. On Windows a double quote
// in it is what the argument rule leaves of a backslash before the closing quote, which also
// joins the words typed after it ("C:\My Scans\" --parallel 8 arrives as one word
// `C:\My Scans" --parallel 8`): the folder with its backslash back, then those words
// (base::directoryWordsWindows). The word alone on POSIX systems.
std::vector<std::string> directoryOperandWords(const std::string& word);

// Whether a file operand is a pattern that the shell left to the program: on Windows, where
// cmd.exe expands none, one holding "*" or "?" (base::holdsWildcardWindows). Never on POSIX
// systems, whose shells expand patterns and whose names may hold both.
bool holdsWildcard(const std::string& word);

// Whether a first word asks for help the way the system's own programs take it: "/?" on
// Windows; no word on POSIX systems, where "/?" names a file.
bool isSystemHelpWord(const std::string& word);

// Keeps the process's memory, and the API key in it, out of crash dumps. On Linux: no core
// file, not even for a handler that cores are piped to, and no debugger attaching as the same
// user; elsewhere on POSIX systems no core file. On Windows a crash does not invoke Windows
// Error Reporting, and what reaches it all the same is reported without the heap. main calls
// it first.
void keepMemoryOutOfDumps();

// Readies the standard streams for the program's byte output: binary mode where the system
// has a text mode, a closed output reported as a write error rather than ending the process,
// and a stream the program was started without kept closed to the program's own files.
void prepareStandardStreams();

// How a run was started, as far as the pause at its end asks.
struct RunStart {
  std::string parentImage;     // the parent process's program file, as "explorer.exe"; empty
                               // when unknown or when that process is gone
  bool ownConsole = false;     // the console belongs to this process alone
  bool consoleWindow = false;  // the console has a window on the screen
  bool consoleInput = false;   // standard input is that console
};

// Whether a run so started waits for a key before its console window closes: only when
// Explorer, the shell, started it (a double-click, a PDF dropped on the program) in a console
// of its own, with a window on the screen, as its input. Never under Task Scheduler, a
// service, a script host, a terminal or any other parent, whatever the console looks like.
bool pausesAtEnd(const RunStart& start);

// Readies the process's memory for threads that mostly wait on the network: with glibc, at
// most two malloc arenas, so that the workers of a batch share them instead of each taking
// one of its own. Does nothing elsewhere.
void prepareMemory();

// The end of a run started from Explorer, whose console window closes with the program: when
// pausesAtEnd holds for this process, writes the line "Press any key to close this window."
// to standard error and waits for a key press. Returns at once otherwise, and on POSIX
// systems.
void waitForKeyInOwnConsole();

}  // namespace platform
