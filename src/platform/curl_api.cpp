/*
 * Builds the table of libcurl and zlib functions that the transport calls through. openCurl tries
 * the named libraries in turn, checking entry points, then version, then zlib, and leaves libcurl
 * uninitialised. curlAPI adds the global initialisation, done once through a static object whose
 * destructor undoes it, and hands out a pointer to that object's table.
 */
#include "platform/curl_api.h"

#include <string>

#include "platform/shared_library.h"

namespace platform {
namespace {

constexpr EntryPoint<CurlAPI> kCurlEntryPoints[] = {
    {"curl_version_info", fillMember<&CurlAPI::version_info>},
    {"curl_global_init", fillMember<&CurlAPI::global_init>},
    {"curl_global_cleanup", fillMember<&CurlAPI::global_cleanup>},
    {"curl_easy_init", fillMember<&CurlAPI::easy_init>},
    {"curl_easy_cleanup", fillMember<&CurlAPI::easy_cleanup>},
    {"curl_easy_setopt", fillMember<&CurlAPI::easy_setopt>},
    {"curl_easy_getinfo", fillMember<&CurlAPI::easy_getinfo>},
    {"curl_easy_pause", fillMember<&CurlAPI::easy_pause>},
    {"curl_easy_strerror", fillMember<&CurlAPI::easy_strerror>},
    {"curl_multi_init", fillMember<&CurlAPI::multi_init>},
    {"curl_multi_cleanup", fillMember<&CurlAPI::multi_cleanup>},
    {"curl_multi_setopt", fillMember<&CurlAPI::multi_setopt>},
    {"curl_multi_add_handle", fillMember<&CurlAPI::multi_add_handle>},
    {"curl_multi_remove_handle", fillMember<&CurlAPI::multi_remove_handle>},
    {"curl_multi_perform", fillMember<&CurlAPI::multi_perform>},
    {"curl_multi_poll", fillMember<&CurlAPI::multi_poll>},
    {"curl_multi_info_read", fillMember<&CurlAPI::multi_info_read>},
    {"curl_multi_strerror", fillMember<&CurlAPI::multi_strerror>},
    {"curl_share_init", fillMember<&CurlAPI::share_init>},
    {"curl_share_setopt", fillMember<&CurlAPI::share_setopt>},
    {"curl_share_cleanup", fillMember<&CurlAPI::share_cleanup>},
    {"curl_share_strerror", fillMember<&CurlAPI::share_strerror>},
    {"curl_slist_append", fillMember<&CurlAPI::slist_append>},
    {"curl_slist_free_all", fillMember<&CurlAPI::slist_free_all>},
};

// inflateInit2 is a macro in zlib.h; the symbol the library exports carries the trailing
// underscore.
constexpr EntryPoint<Inflate> kInflateEntryPoints[] = {
    {"inflateInit2_", fillMember<&Inflate::init>},
    {"inflate", fillMember<&Inflate::run>},
    {"inflateEnd", fillMember<&Inflate::end>},
};

// The library, loaded once per process and initialised once; cleaned up at exit.
class Loaded {
 public:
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
    initialised_ = true;
  }
  // Cleanup pairs only with an initialisation that succeeded; after a failed load the function
  // pointer may still be null.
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

base::Result<OpenedCurl> openCurl(std::span<const char* const> names, CurlVersion oldest) {
  OpenedCurl opened{nullptr, {}};
  // It outlives the callback, so the failure path below can tell an old library from a missing
  // one.
  std::string tooOld;  // the version of the first library that loaded but was too old
  base::Result<const char*> name = openFirst(
      names, "cannot load libcurl (install libcurl4 or libcurl3-gnutls): ",
      [&](const SharedLibrary& lib) -> std::optional<std::string> {
        if (std::optional<std::string> lacking =
                resolveEntryPoints<CurlAPI>(lib, kCurlEntryPoints, opened.api)) {
          return lacking;
        }
        // Called through the table just filled, so the entry points have to be resolved before the
        // version can be checked.
        const curl_version_info_data* version = opened.api.version_info(CURLVERSION_NOW);
        // The number has one byte per part, so plain comparison orders versions: 7.84.0 is
        // 0x075400, below 0x075500 and refused, while 8.0.0 is 0x080000 and passes.
        if (version == nullptr || version->version_num < oldest.number) {
          std::string found = version != nullptr ? version->version : "of unknown version";
          if (tooOld.empty()) tooOld = found;
          return std::string(lib.name()) + " is libcurl " + found;
        }
        // Already mapped as libcurl's own dependency: opening it only takes its entry points.
        base::Result<SharedLibrary> zlib = SharedLibrary::open(kZlibLibrary);
        // Without zlib's inflate this libcurl is turned down as well, with the loader's message as
        // its reason.
        if (!zlib) return zlib.error().message();
        if (std::optional<std::string> lacking =
                resolveEntryPoints<Inflate>(*zlib, kInflateEntryPoints, opened.api.zlib)) {
          return lacking;
        }
        // The inflate pointers in the table outlive this local handle, so the library must stay
        // mapped after it.
        zlib->keep();
        return std::nullopt;
      });
  if (!name) {
    // An old version outranks the other reasons: with 7.74.0 under the first name and nothing
    // under the second, the error names 7.74.0.
    if (!tooOld.empty()) {
      return base::Error("libcurl " + tooOld + " is too old: tagmend needs libcurl " + oldest.text +
                         " or later");
    }
    return name.error();
  }
  opened.name = *name;
  return opened;
}

base::Result<const CurlAPI*> curlAPI() {
  // A failed load or initialisation is remembered for the rest of the process, not retried.
  static const Loaded loaded;
  return loaded.get();
}

}  // namespace platform
