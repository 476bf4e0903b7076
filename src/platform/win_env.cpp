/*
 * Looks up environment variables and known folders through the Windows API, and from them chooses
 * the home folder and the folder for the program's state. Both choices ask the environment first
 * and turn to the system's folder only when the variable is unusable.
 */
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/win_text.h"

namespace platform {

std::optional<std::string> RealEnv::get(const std::string& name) {
  std::optional<std::wstring> wideName = widenStrict(name);
  if (!wideName || name.empty()) return std::nullopt;
  std::wstring value(256, L'\0');
  // A value of 300 characters makes the first call return 301 and the second 300; a value that
  // grows between calls costs another round.
  for (;;) {
    // An empty value also gives length 0, so only a freshly cleared error code tells it from an
    // unset variable.
    SetLastError(ERROR_SUCCESS);
    DWORD len =
        GetEnvironmentVariableW(wideName->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (len == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (len < value.size()) {
      value.resize(len);
      return narrow(value);
    }
    value.resize(len);  // len counts the terminating null when the buffer was too small
  }
}

std::optional<std::string> RealEnv::userFolder(Folder folder) {
  const KNOWNFOLDERID& id = folder == Folder::kProfile ? FOLDERID_Profile : FOLDERID_LocalAppData;
  wchar_t* path = nullptr;
  HRESULT found = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::string> named;
  if (SUCCEEDED(found) && path != nullptr && *path != L'\0') named = narrow(path);
  // Needed after a failed call too; a null pointer does no harm.
  CoTaskMemFree(path);
  return named;
}

const char* homeVariable() { return "USERPROFILE"; }

std::optional<std::string> homeDirectory(Env& env) {
  std::optional<std::string> home = env.get("USERPROFILE");
  if (home && !home->empty()) return home;
  return env.userFolder(Env::Folder::kProfile);
}

std::optional<std::string> stateDirectory(Env& env) {
  std::optional<std::string> local = env.get("LOCALAPPDATA");
  // A relative value counts as unset, since it would depend on the current directory.
  if (!local || !isAbsPath(*local)) local = env.userFolder(Env::Folder::kLocalAppData);
  if (local && isAbsPath(*local)) return joinPath(*local, "tagmend");
  return std::nullopt;
}

std::string noStateDirectory() {
  return "LOCALAPPDATA names no absolute folder and Windows names no local application data "
         "folder";
}

}  // namespace platform
