#pragma once

#include <string>
#include <vector>

namespace platform {

// The command-line arguments after the program's name, as UTF-8 text. On Windows they come
// from the process's UTF-16 command line, not from argv.
std::vector<std::string> programArguments(int argc, char** argv);

// Keeps the process's memory, and the API key in it, out of crash dumps. On Linux: no core
// file, not even for a handler that cores are piped to, and no debugger attaching as the same
// user; elsewhere on POSIX systems no core file. On Windows a crash does not invoke Windows
// Error Reporting, and what reaches it all the same is reported without the heap. main calls
// it first.
void keepMemoryOutOfDumps();

// Readies the standard streams for the program's byte output: binary mode where the system
// has a text mode, and a closed output reported as a write error rather than ending the
// process.
void prepareStandardStreams();

// The end of a run started from Explorer (a PDF dropped on the program), whose console window
// closes with the program: when the console belongs to this process alone, has a window on the
// screen and is its standard input, writes the line "Press any key to close this window." to
// standard error and waits for a key press. Returns at once in a terminal, from a script, with
// redirected input, in a console without a window, and on POSIX systems.
void waitForKeyInOwnConsole();

}  // namespace platform
