// What the Windows end-to-end checks ask of the system beside tagmend.exe, under Wine:
//   probe load DLL                        loads DLL as a program that does not restrict where
//                                         DLLs come from; prints "loaded" or the error
//   probe default-proxy [PROXY [BYPASS]]  sets the machine's WinHTTP default proxy, as
//                                         "netsh winhttp set proxy" does, or direct without one
//   probe write-credential TARGET USER SECRET
//                                         writes a generic credential as "cmdkey /generic:"
//                                         does: the secret as UTF-16
//   probe read-credential TARGET          prints the generic credential's user name and secret
//   probe delete-credential TARGET
//   probe drive-type PATH                 prints GetDriveTypeW's answer for the root of PATH
//   probe without NAME[,NAME...] PROGRAM [ARG...]
//                                         runs PROGRAM with those variables removed from the
//                                         environment (as an account without them has it) and
//                                         the streams of the probe; exits with its status
// Exits 0 on success, 1 on failure (with the Windows error on standard error), 2 on misuse.
#include <windows.h>
// After windows.h, which they need.
#include <wincred.h>
#include <winhttp.h>

#include <cstdio>
#include <string>

namespace {

std::wstring widen(const char* text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, int length) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

int failed(const char* what) {
  std::fprintf(stderr, "%s: error %lu\n", what, GetLastError());
  return 1;
}

int run(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "load" && argc == 3) {
    if (LoadLibraryW(widen(argv[2]).c_str()) == nullptr) return failed("LoadLibraryW");
    std::printf("loaded\n");
    return 0;
  }
  if (command == "default-proxy" && argc <= 4) {
    std::wstring proxy = argc > 2 ? widen(argv[2]) : L"";
    std::wstring bypass = argc > 3 ? widen(argv[3]) : L"";
    WINHTTP_PROXY_INFO info = {};
    info.dwAccessType =
        proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.empty() ? nullptr : proxy.data();
    info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
    if (!WinHttpSetDefaultProxyConfiguration(&info)) {
      return failed("WinHttpSetDefaultProxyConfiguration");
    }
    return 0;
  }
  if (command == "write-credential" && argc == 5) {
    std::wstring target = widen(argv[2]), user = widen(argv[3]), secret = widen(argv[4]);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(secret.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    if (!CredWriteW(&credential, 0)) return failed("CredWriteW");
    return 0;
  }
  if (command == "read-credential" && argc == 3) {
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(widen(argv[2]).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      return failed("CredReadW");
    }
    std::string user =
        credential->UserName != nullptr ? narrow(credential->UserName, -1) : std::string();
    if (!user.empty() && user.back() == '\0') user.pop_back();
    std::string secret = narrow(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                                static_cast<int>(credential->CredentialBlobSize / 2));
    std::printf("%s\n%s\n", user.c_str(), secret.c_str());
    CredFree(credential);
    return 0;
  }
  if (command == "delete-credential" && argc == 3) {
    if (!CredDeleteW(widen(argv[2]).c_str(), CRED_TYPE_GENERIC, 0)) {
      return failed("CredDeleteW");
    }
    return 0;
  }
  if (command == "drive-type" && argc == 3) {
    std::wstring root = widen(argv[2]).substr(0, 2) + L"\\";
    std::printf("%u\n", GetDriveTypeW(root.c_str()));
    return 0;
  }
  if (command == "without" && argc >= 4) {
    std::string names = argv[2];
    for (std::size_t start = 0; start <= names.size();) {
      std::size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      SetEnvironmentVariableW(widen(names.substr(start, end - start).c_str()).c_str(), nullptr);
      start = end + 1;
    }
    std::wstring line;
    for (int i = 3; i < argc; ++i) {
      if (i > 3) line += L' ';
      line += L'"' + widen(argv[i]) + L'"';
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(widen(argv[3]).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process)) {
      return failed("CreateProcessW");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
  }
  std::fprintf(stderr,
               "usage: probe load|default-proxy|write-credential|read-credential|"
               "delete-credential|drive-type|without ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
