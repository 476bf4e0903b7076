#include "platform/process.h"

#include <gtest/gtest.h>

namespace {

// The pause at the end of a run: Explorer's start alone, whatever else the console says.
TEST(PausesAtEnd, OnlyWhenExplorerStartedTheRunInItsOwnConsole) {
  struct Case {
    const char* parent;
    bool ownConsole;
    bool consoleWindow;
    bool consoleInput;
    bool pauses;
  };
  const Case cases[] = {
      {"explorer.exe", true, true, true, true},
      {"EXPLORER.EXE", true, true, true, true},
      {"Explorer.exe", true, true, true, true},
      // A scheduled task run only when the user is logged on has the same console.
      {"taskhostw.exe", true, true, true, false},
      {"svchost.exe", true, true, true, false},
      {"services.exe", true, true, true, false},
      {"wscript.exe", true, true, true, false},
      {"cscript.exe", true, true, true, false},
      {"powershell.exe", true, true, true, false},
      {"cmd.exe", true, true, true, false},
      {"WindowsTerminal.exe", true, true, true, false},
      {"", true, true, true, false},
      {"explorer.exe.bak", true, true, true, false},
      {"my-explorer.exe", true, true, true, false},
      {"explorer", true, true, true, false},
      // Started by Explorer, but the console is not one a person sits at.
      {"explorer.exe", false, true, true, false},
      {"explorer.exe", true, false, true, false},
      {"explorer.exe", true, true, false, false},
      {"explorer.exe", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.parent << " " << c.ownConsole << c.consoleWindow << c.consoleInput);
    platform::RunStart start;
    start.parentImage = c.parent;
    start.ownConsole = c.ownConsole;
    start.consoleWindow = c.consoleWindow;
    start.consoleInput = c.consoleInput;
    EXPECT_EQ(c.pauses, platform::pausesAtEnd(start));
  }
}

}  // namespace
