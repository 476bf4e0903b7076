#include "platform/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// The library, loaded once per process and initialised once; cleaned up at exit.
class Loaded {
 public:
  Loaded() {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = dlerror();
      error_ = base::Error(std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown"));
      return;
    }
    bool ok = resolve(lib, "curl_global_init", api_.global_init) &&
              resolve(lib, "curl_global_cleanup", api_.global_cleanup) &&
              resolve(lib, "curl_easy_init", api_.easy_init) &&
              resolve(lib, "curl_easy_cleanup", api_.easy_cleanup) &&
              resolve(lib, "curl_easy_setopt", api_.easy_setopt) &&
              resolve(lib, "curl_easy_getinfo", api_.easy_getinfo) &&
              resolve(lib, "curl_easy_pause", api_.easy_pause) &&
              resolve(lib, "curl_easy_strerror", api_.easy_strerror) &&
              resolve(lib, "curl_multi_init", api_.multi_init) &&
              resolve(lib, "curl_multi_cleanup", api_.multi_cleanup) &&
              resolve(lib, "curl_multi_setopt", api_.multi_setopt) &&
              resolve(lib, "curl_multi_add_handle", api_.multi_add_handle) &&
              resolve(lib, "curl_multi_remove_handle", api_.multi_remove_handle) &&
              resolve(lib, "curl_multi_perform", api_.multi_perform) &&
              resolve(lib, "curl_multi_poll", api_.multi_poll) &&
              resolve(lib, "curl_multi_info_read", api_.multi_info_read) &&
              resolve(lib, "curl_multi_strerror", api_.multi_strerror) &&
              resolve(lib, "curl_share_init", api_.share_init) &&
              resolve(lib, "curl_share_setopt", api_.share_setopt) &&
              resolve(lib, "curl_share_cleanup", api_.share_cleanup) &&
              resolve(lib, "curl_slist_append", api_.slist_append) &&
              resolve(lib, "curl_slist_free_all", api_.slist_free_all);
    if (!ok) {
      error_ = base::Error(std::string(kLibrary) + " lacks a function this program needs");
      return;
    }
    if (api_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error_ = base::Error("cannot initialize libcurl");
      return;
    }
    initialised_ = true;
  }
  ~Loaded() {
    if (initialised_) api_.global_cleanup();
  }

  base::Result<const CurlAPI*> get() const {
    if (error_) return error_;
    return &api_;
  }

 private:
  CurlAPI api_{};
  base::Error error_;
  bool initialised_ = false;
};

}  // namespace

base::Result<const CurlAPI*> curlAPI() {
  static const Loaded loaded;
  return loaded.get();
}

}  // namespace platform
