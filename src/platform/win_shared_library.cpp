#include <windows.h>

#include "platform/shared_library.h"
#include "platform/win_text.h"

namespace platform {

// Only the system directory is searched: a DLL of the same name beside the program or in the
// current directory is never loaded in its place.
base::Result<SharedLibrary> SharedLibrary::open(const char* name) {
  HMODULE module = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    return base::Error(std::string(name) + ": " + windowsErrorText(GetLastError()));
  }
  return SharedLibrary(reinterpret_cast<void*>(module), name);
}

void* SharedLibrary::entryPoint(const char* symbol) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), symbol));
}

void SharedLibrary::close() {
  if (handle_ != nullptr && !kept_) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace platform
