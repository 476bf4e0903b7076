/*
 * Runs programs for the tests on Windows through CreateProcessW, with a command line and an
 * environment block built here. Three pipes carry the standard streams: one thread writes the
 * input, another drains the error stream and the calling thread drains the output, so a full pipe
 * on one stream cannot stall the others. The threads are joined before the process is waited for
 * and its exit code read.
 */
#include <windows.h>

#include <cstdlib>
#include <thread>

#include "platform/win_text.h"
#include "support/process.h"

namespace testsupport {
namespace {

// One argument quoted for CommandLineToArgvW and the C runtime's parser.
std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument needs quotes, or it would vanish from the command line. `C:\dir\` passes as
  // it is, since backslashes are special only before a quote.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are counted and held back until the character after them shows whether they need
  // doubling.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Each backslash before a quote is doubled and one more escapes the quote: a single one
    // becomes 1 * 2 + 1 = 3.
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled so that the closing quote still closes: `C:\my dir\` ends in two backslashes and then
  // the quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// A variable of this process, for the few a Windows program cannot start without.
void inherit(std::map<std::wstring, std::wstring>& vars, const wchar_t* name) {
  wchar_t value[32768];
  DWORD len = GetEnvironmentVariableW(name, value, 32768);
  // The call returns 0 for an unset variable and the size needed for one that does not fit; both
  // are left out.
  if (len > 0 && len < 32768) vars[name] = std::wstring(value, len);
}

void drain(HANDLE pipe, std::string* sink) {
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     const std::string& home, const std::string& workDir) {
  // A minimal environment, as on POSIX systems: what the system needs, the home directory
  // variable when given (with the profile's application data below it, the local one holding
  // the ledger of paid jobs, as the state directory lives below HOME), and the extra
  // variables.
  std::map<std::wstring, std::wstring> vars;
  for (const wchar_t* name : {L"SystemRoot", L"SystemDrive", L"windir", L"PATH", L"TEMP", L"TMP",
                              L"WINEPREFIX", L"WINEDEBUG"}) {
    inherit(vars, name);
  }
  if (!home.empty()) {
    vars[L"USERPROFILE"] = platform::widen(home);
    vars[L"APPDATA"] = platform::widen(home) + L"\\AppData\\Roaming";
    vars[L"LOCALAPPDATA"] = platform::widen(home) + L"\\AppData\\Local";
  }
  // Comes last so that the extra variables replace those above. The map tells upper from lower
  // case, so an override must be spelled the same: `PATH`, not `Path`.
  for (const auto& [k, v] : env) vars[platform::widen(k)] = platform::widen(v);
  std::wstring block;
  // Every entry ends in a null and one more ends the block. The null is added as a character,
  // because the literal L"\0" would append nothing.
  for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
  block += L'\0';

  std::wstring commandLine = quoteArgument(platform::widen(program));
  for (const std::string& a : args) commandLine += L" " + quoteArgument(platform::widen(a));

  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&inRead, &inWrite, &inherited, 0) ||
      !CreatePipe(&outRead, &outWrite, &inherited, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherited, 0)) {
    std::abort();
  }
  // The test's own ends must not pass to the program: if it held inWrite, its input would never
  // end.
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  std::wstring dir = platform::widen(workDir);
  // CreateProcessW may write into the command line, so it gets a buffer of our own. The flag says
  // that the environment block is wide text.
  BOOL started =
      CreateProcessW(platform::widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                     workDir.empty() ? nullptr : dir.c_str(), &startup, &process);
  // The program has its own copies by now. With outWrite or errWrite still open here, drain would
  // never reach the end of its pipe.
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  RunResult result;
  if (!started) {
    CloseHandle(inWrite);
    CloseHandle(outRead);
    CloseHandle(errRead);
    // The same code as a failed execve gives on POSIX systems.
    result.exitCode = 127;
    result.err = "cannot start " + program;
    return result;
  }

  std::thread writer([&] {
    std::size_t written = 0;
    while (written < input.size()) {
      DWORD put = 0;
      if (!WriteFile(inWrite, input.data() + written, static_cast<DWORD>(input.size() - written),
                     &put, nullptr)) {
        break;
      }
      written += put;
    }
    // Closing tells the program that its input has ended, for an empty input right away.
    CloseHandle(inWrite);
  });
  std::thread errReader(drain, errRead, &result.err);
  drain(outRead, &result.out);
  // Both threads work on these handles and on locals of this function, so they must end before the
  // handles are closed and the result is returned.
  errReader.join();
  writer.join();
  CloseHandle(outRead);
  CloseHandle(errRead);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  result.exitCode = static_cast<int>(code);
  return result;
}

// tagmend.exe is built beside the test program.
RunResult runTagmend(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input,
                     const std::string& home, const std::string& workDir) {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, len);
  // Cuts after the last separator and keeps it: `C:\build\tests.exe` becomes `C:\build\`.
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return runProgram(platform::narrow(dir + L"tagmend.exe"), args, env, input, home, workDir);
}

}  // namespace testsupport
