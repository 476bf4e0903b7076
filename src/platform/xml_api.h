#pragma once

#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include "base/error.h"

namespace platform {

// The entry points of libxml2 that building an HTML document and writing it out need:
//   htmlNewDocNoDtD          a new, empty HTML document: (nullptr, nullptr)
//   xmlCreateIntSubset       its document type: (doc, "html", nullptr, nullptr) is
//                            <!DOCTYPE html>, which keeps browsers out of quirks mode
//   xmlNewDocNode            the root element, given no content
//   xmlDocSetRootElement     makes it the document's root
//   xmlNewChild              a child element; its content argument is read as markup
//                            (entity references included), so it is given none
//   xmlNewProp               an attribute; its value is taken as plain text
//   xmlNodeAddContentLen     plain text appended to an element
//   htmlDocDumpMemoryFormat  the document as HTML text, with <, > and & in text escaped and
//                            attribute values quoted and escaped; the value of href, src and
//                            action is also percent-encoded, all but @/:=?;#%&,+ (so a link
//                            to a file whose name holds # or % is encoded before it is set).
//                            Text of a script or style element is written as it is. UTF-8
//                            when the head holds <meta http-equiv="Content-Type"
//                            content="text/html; charset=utf-8">, else ASCII with every other
//                            character as an entity. Text must be UTF-8.
//   xmlFree                  the variable that holds the function freeing that text:
//                            (*api.free)(text)
//   xmlFreeDoc               frees a document and all it holds
// On POSIX systems the library is loaded on first use (Debian's libxml2), so a run that writes
// no HTML never maps it and the libraries it depends on; the Windows program has it linked in,
// built without threads, so one thread at a time works with documents there.
struct XmlAPI {
  decltype(&htmlNewDocNoDtD) new_doc_no_dtd;
  decltype(&xmlCreateIntSubset) create_int_subset;
  decltype(&xmlNewDocNode) new_doc_node;
  decltype(&xmlDocSetRootElement) doc_set_root_element;
  decltype(&xmlNewChild) new_child;
  decltype(&xmlNewProp) new_prop;
  decltype(&xmlNodeAddContentLen) node_add_content_len;
  decltype(&htmlDocDumpMemoryFormat) doc_dump_memory_format;
  decltype(&xmlFree) free;
  decltype(&xmlFreeDoc) free_doc;
};

// The names libxml2 is loaded by on POSIX systems: Debian's libxml2.
inline constexpr const char* kXmlLibraries[] = {"libxml2.so.2"};

// libxml2, loaded and initialised on first use and the same on every call, from any thread. Its
// messages are silenced: a failure shows only in what a call returns (a null node or
// document, no text), never on the program's standard error. Fails with "cannot load libxml2
// (install libxml2): " and the loader's reason.
base::Result<const XmlAPI*> xmlAPI();

}  // namespace platform
