/*
 * Loads libcurl and zlib at run time and hands out their functions as a table of pointers.
 * openCurl tries library names in turn and returns the first that passes every check, closing the
 * ones it rejects. Loaded runs it once and then initialises libcurl, and curlAPI keeps the single
 * Loaded, with its table or its error, for the whole process.
 */
#include "platform/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace platform {
namespace {

// F is deduced from the field that receives the pointer, so the cast follows the type declared in
// the library's header.
template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Stops at the first missing name and leaves later fields unset, so the table is usable only when
// this returns true.
bool resolveAll(void* lib, CurlAPI& api) {
  return resolve(lib, "curl_version_info", api.version_info) &&
         resolve(lib, "curl_global_init", api.global_init) &&
         resolve(lib, "curl_global_cleanup", api.global_cleanup) &&
         resolve(lib, "curl_easy_init", api.easy_init) &&
         resolve(lib, "curl_easy_cleanup", api.easy_cleanup) &&
         resolve(lib, "curl_easy_setopt", api.easy_setopt) &&
         resolve(lib, "curl_easy_getinfo", api.easy_getinfo) &&
         resolve(lib, "curl_easy_pause", api.easy_pause) &&
         resolve(lib, "curl_easy_strerror", api.easy_strerror) &&
         resolve(lib, "curl_multi_init", api.multi_init) &&
         resolve(lib, "curl_multi_cleanup", api.multi_cleanup) &&
         resolve(lib, "curl_multi_setopt", api.multi_setopt) &&
         resolve(lib, "curl_multi_add_handle", api.multi_add_handle) &&
         resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
         resolve(lib, "curl_multi_perform", api.multi_perform) &&
         resolve(lib, "curl_multi_poll", api.multi_poll) &&
         resolve(lib, "curl_multi_info_read", api.multi_info_read) &&
         resolve(lib, "curl_multi_strerror", api.multi_strerror) &&
         resolve(lib, "curl_share_init", api.share_init) &&
         resolve(lib, "curl_share_setopt", api.share_setopt) &&
         resolve(lib, "curl_share_cleanup", api.share_cleanup) &&
         resolve(lib, "curl_share_strerror", api.share_strerror) &&
         resolve(lib, "curl_slist_append", api.slist_append) &&
         resolve(lib, "curl_slist_free_all", api.slist_free_all);
}

// The library, loaded once per process and initialised once; cleaned up at exit.
class Loaded {
 public:
  // A failure is stored rather than retried: every later get() returns the same error.
  Loaded() {
    base::Result<OpenedCurl> opened = openCurl(kCurlLibraries);
    if (!opened) {
      error_ = opened.error();
      return;
    }
    api_ = opened->api;
    if (api_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      error_ = base::Error("cannot initialize libcurl");
      return;
    }
    // Set last, so the destructor calls global_cleanup only after an initialisation that
    // succeeded.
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

bool resolveInflate(void* lib, Inflate& zlib) {
  // zlib.h offers inflateInit2 only as a macro; the exported function is inflateInit2_.
  return resolve(lib, "inflateInit2_", zlib.init) && resolve(lib, "inflate", zlib.run) &&
         resolve(lib, "inflateEnd", zlib.end);
}

// The loader's message for the library it could not open.
std::string loaderMessage(const char* name) {
  // dlerror clears its message when read, so this must run straight after the failed dlopen.
  const char* why = dlerror();
  return why ? why : std::string(name) + ": unknown error";
}

}  // namespace

base::Result<OpenedCurl> openCurl(std::span<const char* const> names, CurlVersion oldest) {
  std::string reasons;
  std::string tooOld;  // the version of the first library that loaded but was too old
  for (const char* name : names) {
    if (!reasons.empty()) reasons += "; ";
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      // The loader's message names the library itself.
      reasons += loaderMessage(name);
      continue;
    }
    OpenedCurl opened{name, {}};
    if (!resolveAll(lib, opened.api)) {
      dlclose(lib);
      reasons += std::string(name) + " lacks a function this program needs";
      continue;
    }
    const curl_version_info_data* version = opened.api.version_info(CURLVERSION_NOW);
    // The packed numbers compare in version order: 7.81.0 is 0x075100, below 0x075500 for 7.85.0.
    if (version == nullptr || version->version_num < oldest.number) {
      // Copied before dlclose, since the version text belongs to the library.
      std::string found = version != nullptr ? version->version : "of unknown version";
      if (tooOld.empty()) tooOld = found;
      dlclose(lib);
      reasons += std::string(name) + " is libcurl " + found;
      continue;
    }
    // Already mapped as libcurl's own dependency: opening it only takes its entry points.
    void* zlib = dlopen(kZlibLibrary, RTLD_NOW | RTLD_LOCAL);
    if (zlib == nullptr || !resolveInflate(zlib, opened.api.zlib)) {
      reasons += zlib == nullptr
                     ? loaderMessage(kZlibLibrary)
                     : std::string(kZlibLibrary) + " lacks a function this program needs";
      if (zlib != nullptr) dlclose(zlib);
      dlclose(lib);
      continue;
    }
    // Neither handle is closed on success, which keeps the returned pointers valid.
    return opened;
  }
  // An old version outranks the other reasons, even when another name merely failed to load.
  if (!tooOld.empty()) {
    return base::Error("libcurl " + tooOld + " is too old: tagmend needs libcurl " + oldest.text +
                       " or later");
  }
  return base::Error("cannot load libcurl (install libcurl4 or libcurl3-gnutls): " + reasons);
}

base::Result<const CurlAPI*> curlAPI() {
  // Built on the first call; the language makes concurrent first callers wait for it.
  static const Loaded loaded;
  return loaded.get();
}

}  // namespace platform
