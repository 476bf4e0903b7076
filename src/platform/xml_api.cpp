#include "platform/xml_api.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <optional>
#include <string>

#include "platform/shared_library.h"

namespace platform {
namespace {

// What the loader calls once, before the library is used.
struct XmlSetup {
  decltype(&xmlInitParser) init_parser;
  decltype(&xmlSetGenericErrorFunc) set_generic_error_func;
  decltype(&xmlThrDefSetGenericErrorFunc) thr_def_set_generic_error_func;
};

struct LoadedXml {
  XmlAPI api;
  XmlSetup setup;
};

#ifdef _WIN32
// The library linked into the program.
base::Result<LoadedXml> loadXml() {
  LoadedXml xml{};
  XmlAPI& api = xml.api;
  api.encode_special_chars = &xmlEncodeSpecialChars;
  api.free = &xmlFree;
  xml.setup = {&xmlInitParser, &xmlSetGenericErrorFunc, &xmlThrDefSetGenericErrorFunc};
  return xml;
}
#else
constexpr EntryPoint<XmlAPI> kXmlEntryPoints[] = {
    {"xmlEncodeSpecialChars", fillMember<&XmlAPI::encode_special_chars>},
    // A variable, not a function: the address of the pointer to the library's free.
    {"xmlFree", fillMember<&XmlAPI::free>},
};
// The handler's type carries a format attribute, which a template argument drops with a
// warning: those two members are filled here rather than by fillMember.
constexpr EntryPoint<XmlSetup> kXmlSetupEntryPoints[] = {
    {"xmlInitParser", fillMember<&XmlSetup::init_parser>},
    {"xmlSetGenericErrorFunc",
     [](XmlSetup& setup, void* address) {
       setup.set_generic_error_func =
           reinterpret_cast<decltype(setup.set_generic_error_func)>(address);
     }},
    {"xmlThrDefSetGenericErrorFunc",
     [](XmlSetup& setup, void* address) {
       setup.thr_def_set_generic_error_func =
           reinterpret_cast<decltype(setup.thr_def_set_generic_error_func)>(address);
     }},
};

// The system's library, loaded when the first HTML page is written.
base::Result<LoadedXml> loadXml() {
  LoadedXml xml{};
  base::Result<const char*> name = openFirst(
      kXmlLibraries, "cannot load libxml2 (install libxml2): ", [&](const SharedLibrary& library) {
        std::optional<std::string> lacking =
            resolveEntryPoints<XmlAPI>(library, kXmlEntryPoints, xml.api);
        if (lacking) return lacking;
        return resolveEntryPoints<XmlSetup>(library, kXmlSetupEntryPoints, xml.setup);
      });
  if (!name) return name.error();
  return xml;
}
#endif

// Takes a message the library would write to standard error, and drops it.
void dropMessage(void*, const char*, ...) {}

// The library's global state is set up by the first thread that uses it, here, once; the
// message handler is the calling thread's and the one every later thread starts with.
base::Result<XmlAPI> initialised(base::Result<LoadedXml> xml) {
  if (!xml) return xml.error();
  xml->setup.init_parser();
  xml->setup.set_generic_error_func(nullptr, &dropMessage);
  xml->setup.thr_def_set_generic_error_func(nullptr, &dropMessage);
  return xml->api;
}

}  // namespace

base::Result<const XmlAPI*> xmlAPI() {
  static const base::Result<XmlAPI> loaded = initialised(loadXml());
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace platform
