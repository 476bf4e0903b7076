#pragma once

#include <string>
#include <vector>

namespace platform {

// The command-line arguments after the program's name, as UTF-8 text. On Windows they come
// from the process's UTF-16 command line, not from argv.
std::vector<std::string> programArguments(int argc, char** argv);

// Readies the standard streams for the program's byte output: binary mode where the system
// has a text mode, and a closed output reported as a write error rather than ending the
// process.
void prepareStandardStreams();

}  // namespace platform
