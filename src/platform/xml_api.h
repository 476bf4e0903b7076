#pragma once

#include <libxml/entities.h>
#include <libxml/xmlmemory.h>

#include "base/error.h"

namespace platform {

// The entry points of libxml2 that writing an HTML page needs:
//   xmlEncodeSpecialChars  text with <, >, & and " written as entity references, and a
//                          carriage return as &#13;: as the content of an element, or the value
//                          of an attribute in double quotes. (nullptr, text); the text must be
//                          UTF-8, and is returned in memory of the library's own, null when
//                          that memory cannot be had
//   xmlFree                the variable that holds the function freeing that text:
//                          (*api.free)(text)
// On POSIX systems the library is loaded on first use (Debian's libxml2), so a run that writes
// no HTML never maps it and the libraries it depends on; the Windows program has it linked in.
struct XmlAPI {
  decltype(&xmlEncodeSpecialChars) encode_special_chars;
  decltype(&xmlFree) free;
};

// The names libxml2 is loaded by on POSIX systems: Debian's libxml2.
inline constexpr const char* kXmlLibraries[] = {"libxml2.so.2"};

// libxml2, loaded and initialised on first use and the same on every call, from any thread. Its
// messages are silenced: a failure shows only in what a call returns, never on the program's
// standard error. Fails with "cannot load libxml2
// (install libxml2): " and the loader's reason.
base::Result<const XmlAPI*> xmlAPI();

}  // namespace platform
