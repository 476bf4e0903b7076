/*
 * Implements SharedLibrary's opening, symbol lookup and closing with dlopen, dlsym and dlclose.
 */
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace platform {

base::Result<SharedLibrary> SharedLibrary::open(const char* name) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call; RTLD_LOCAL keeps the
  // symbols from libraries loaded afterwards.
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader's message names the library itself.
    const char* why = dlerror();
    return base::Error(why != nullptr ? why : std::string(name) + ": unknown error");
  }
  return SharedLibrary(handle, name);
}

void* SharedLibrary::entryPoint(const char* symbol) const {
  return handle_ != nullptr ? dlsym(handle_, symbol) : nullptr;
}

void SharedLibrary::close() {
  if (handle_ != nullptr && !kept_) dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace platform
