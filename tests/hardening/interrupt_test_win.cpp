// A console interruption (Ctrl+Break) of a download in progress ends the transfer and removes
// its temporary file; a closing console, which ends the process once its handler returns, has
// the handler remove what is still guarded.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/interrupt.h"
#include "platform/win_text.h"
#include "support/fakes.h"
#include "support/sandbox.h"

namespace {

// Whether the directory holds a temporary download file.
bool hasTemporaryFile(const std::string& dir) {
  for (const std::string& name : testsupport::namesIn(dir)) {
    if (name.rfind(".tagmend-", 0) == 0) return true;
  }
  return false;
}

TEST(ConsoleInterrupt, CtrlBreakDuringADownloadLeavesNoTemporaryFile) {
  testsupport::Sandbox sandbox;
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J1"},
                  {"body", R"({"job_id":"J1","status":"completed"})"}});
  sandbox.script({{"method", "GET"},
                  {"path", "/api/v1/jobs/J1/pdf"},
                  {"body_bytes", 1000},
                  {"stall_ms", 60000}});
  testsupport::TempDir dir;
  // A console to share with the program: console events travel only within one.
  if (GetConsoleWindow() == nullptr) {
    FreeConsole();
    AllocConsole();
  }

  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring program(self, len);
  program.resize(program.find_last_of(L"\\/") + 1);
  program += L"tagmend.exe";
  std::wstring commandLine = L"tagmend.exe download J1 out.pdf";
  std::wstring environment;
  for (const wchar_t* name : {L"SystemRoot", L"PATH", L"TEMP", L"WINEPREFIX"}) {
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    if (n > 0 && n < 32768) environment += std::wstring(name) + L"=" + value + L'\0';
  }
  // A profile of the test's own: nothing the run keeps lands in the user's.
  testsupport::TempDir profile;
  const std::wstring home = platform::widen(profile.path());
  environment += L"USERPROFILE=" + home + L'\0';
  environment += L"APPDATA=" + home + L"\\AppData\\Roaming" + L'\0';
  environment += L"LOCALAPPDATA=" + home + L"\\AppData\\Local" + L'\0';
  environment += L"TAGMEND_API_KEY=" + platform::widen(sandbox.apiKey()) + L'\0';
  environment += L"TAGMEND_API_URL=" + platform::widen(sandbox.baseURL()) + L'\0';
  environment += L'\0';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  std::wstring workDir = platform::widen(dir.path());
  ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                             environment.data(), workDir.c_str(), &startup, &child));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!hasTemporaryFile(dir.path()) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hasTemporaryFile(dir.path())) << "the download never started";
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.dwProcessId)) << GetLastError();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000));
  TerminateProcess(child.hProcess, 1);  // whatever happened, no process is left behind
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  // The run winds down and ends as a shell reports Ctrl+C.
  EXPECT_EQ(130u, code);
  EXPECT_FALSE(hasTemporaryFile(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(platform::widen(dir.file("out.pdf"))));
}

// Whether a file exists, by its UTF-8 path.
bool exists(const std::string& path) {
  return GetFileAttributesW(platform::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The console's handler, called as the system calls it, in a process of its own, since the
// interruption it notes stays. The exit status sums what went wrong: 1 the event was not
// handled, 2 a guarded file is still there, 4 a file no longer guarded is gone, 8 the run
// was not asked to stop.
int afterConsoleEvents(std::initializer_list<DWORD> events) {
  platform::watchInterrupts();
  testsupport::TempDir dir;
  const std::string guarded = dir.write(".tagmend-1.pdf", "partial");
  const std::string released = dir.write(".tagmend-2.pdf", "finished");
  platform::RemoveOnInterrupt guard(guarded);
  { platform::RemoveOnInterrupt done(released); }
  int status = 0;
  for (DWORD event : events) {
    if (!platform::onConsoleEvent(event)) status |= 1;
  }
  if (exists(guarded)) status |= 2;
  if (!exists(released)) status |= 4;
  if (platform::interruption() != 130) status |= 8;
  return status;
}

// A closing console ends the process once the handler returns: the first event gives the
// run a moment, then the handler removes the files still guarded, all before it returns.
TEST(ConsoleInterruptDeathTest, AClosingConsoleRemovesTheGuardedFiles) {
  EXPECT_EXIT(std::exit(afterConsoleEvents({CTRL_CLOSE_EVENT})), ::testing::ExitedWithCode(0), "");
}

// After Ctrl+C has asked the run to stop, the console's close removes them at once.
TEST(ConsoleInterruptDeathTest, ACloseAfterCtrlCRemovesTheGuardedFiles) {
  EXPECT_EXIT(std::exit(afterConsoleEvents({CTRL_C_EVENT, CTRL_CLOSE_EVENT})),
              ::testing::ExitedWithCode(0), "");
}

// A second Ctrl+C, or the first once the run ends at once (the tool server), removes the
// guarded files and ends the process with the status a shell gives an interrupted program.
TEST(ConsoleInterruptDeathTest, ACtrlCThatEndsTheProcessEndsItWith130) {
  EXPECT_EXIT(std::exit(afterConsoleEvents({CTRL_C_EVENT, CTRL_C_EVENT})),
              ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(std::exit(afterConsoleEvents({CTRL_BREAK_EVENT, CTRL_C_EVENT})),
              ::testing::ExitedWithCode(130), "");
  EXPECT_EXIT(
      {
        platform::endAtOnceOnInterrupt();
        std::exit(afterConsoleEvents({CTRL_C_EVENT}));
      },
      ::testing::ExitedWithCode(130), "");
}

// Ctrl+C alone only asks the run to stop: the guarded file stays for the run to remove.
TEST(ConsoleInterruptDeathTest, CtrlCLeavesTheGuardedFilesToTheRun) {
  EXPECT_EXIT(std::exit(afterConsoleEvents({CTRL_C_EVENT})), ::testing::ExitedWithCode(2), "");
}

}  // namespace
