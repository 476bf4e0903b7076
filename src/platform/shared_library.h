#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// A shared library loaded at run time, so that a run which never needs it never maps it and
// the libraries it depends on: dlopen on POSIX systems, LoadLibraryExW from the system
// directory alone on Windows (or, for one library a user installs, from the Path:
// openFromPath). It is unloaded when the value goes, unless kept; a kept library
// stays mapped for the rest of the process, so the entry points it handed out stay valid.
class SharedLibrary {
 public:
  SharedLibrary() = default;
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  ~SharedLibrary();

  // Opens the library of that name (a file name: the system's search rules find it). Fails
  // with the system loader's message, which names the library: on POSIX systems dlerror's,
  // such as "libcrypto.so.3: cannot open shared object file: No such file or directory"; on
  // Windows "NAME: " and the system's description of the error.
  static base::Result<SharedLibrary> open(const char* name);
#ifdef _WIN32
  // Opens the library of that name (a file name) from the first folder of the Path that holds
  // it, for a library that no system has and that its own installer leaves on the Path: only
  // absolute folders of the Path are looked in, never the current directory or the program's,
  // and the libraries it depends on are loaded from its folder and the system directory
  // alone. Nothing when no folder of the Path holds it; fails with "FILE: " and the system's
  // description of the error when the one found cannot be loaded.
  static base::Result<std::optional<SharedLibrary>> openFromPath(const char* name);
#endif

  const char* name() const { return name_; }
  // The address of the entry point of that name, or null when the library has none.
  void* entryPoint(const char* symbol) const;
  // Keeps the library mapped for the rest of the process.
  void keep() { kept_ = true; }

 private:
  SharedLibrary(void* handle, const char* name) : handle_(handle), name_(name) {}
  void close();

  void* handle_ = nullptr;
  const char* name_ = "";
  bool kept_ = false;
};

// One row of a table of entry points: the function's name in the library and the member of
// the table's record that takes its address (fillMember).
template <class API>
struct EntryPoint {
  const char* symbol;
  void (*fill)(API& api, void* address);
};

template <class Member>
struct MemberOf;
template <class Record, class Type>
struct MemberOf<Type Record::*> {
  using RecordType = Record;
  using FieldType = Type;
};

// Stores an entry point's address in the function-pointer member M of its record:
// {"curl_easy_init", fillMember<&CurlAPI::easy_init>}.
template <auto M>
void fillMember(typename MemberOf<decltype(M)>::RecordType& api, void* address) {
  api.*M = reinterpret_cast<typename MemberOf<decltype(M)>::FieldType>(address);
}

// The reason a library that loaded is passed over when it lacks an entry point:
// "NAME lacks a function this program needs".
std::string lacksEntryPoint(const SharedLibrary& library);

// Fills `api` with the library's entry points that the table names. Returns nothing when the
// library has all of them, else lacksEntryPoint's reason.
template <class API>
std::optional<std::string> resolveEntryPoints(const SharedLibrary& library,
                                              std::span<const EntryPoint<API>> table, API& api) {
  for (const EntryPoint<API>& row : table) {
    void* address = library.entryPoint(row.symbol);
    if (address == nullptr) return lacksEntryPoint(library);
    row.fill(api, address);
  }
  return std::nullopt;
}

// What openFirst asks of each library that opened: it takes what it needs from the library
// and returns nothing to accept it, or the reason it is passed over.
using AcceptLibrary = std::function<std::optional<std::string>(const SharedLibrary& library)>;

// Opens the named libraries in turn until `accept` takes one, which then stays mapped for the
// rest of the process; returns its name. Fails, when none is taken, with `failure` followed by
// each library's reason, separated by "; ": the loader's message (SharedLibrary::open), or the
// reason `accept` gave.
base::Result<const char*> openFirst(std::span<const char* const> names, std::string_view failure,
                                    const AcceptLibrary& accept);

}  // namespace platform
