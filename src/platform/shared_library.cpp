/*
 * Moves library handles between owners and picks the first usable library from a list of names.
 * openFirst opens each name, lets accept examine it and marks the one taken as kept, so that the
 * destructor leaves it mapped; one passed over is unloaded as its loop pass ends.
 */
#include "platform/shared_library.h"

#include <utility>

namespace platform {

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(other.name_), kept_(other.kept_) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // The library held so far is released first, unless kept; overwriting its handle would leave
    // it mapped.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = other.name_;
    kept_ = other.kept_;
  }
  return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

std::string lacksEntryPoint(const SharedLibrary& library) {
  return std::string(library.name()) + " lacks a function this program needs";
}

base::Result<const char*> openFirst(std::span<const char* const> names, std::string_view failure,
                                    const AcceptLibrary& accept) {
  std::string reasons;
  for (const char* name : names) {
    if (!reasons.empty()) reasons += "; ";
    base::Result<SharedLibrary> library = SharedLibrary::open(name);
    if (!library) {
      reasons += library.error().message();
      continue;
    }
    if (std::optional<std::string> passedOver = accept(*library)) {
      reasons += *passedOver;
      continue;
    }
    library->keep();
    return name;
  }
  return base::Error(std::string(failure) + reasons);
}

}  // namespace platform
