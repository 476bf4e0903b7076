#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/files.h"

// What a local reading of a PDF with qpdf finds: a few machine checks, never a judgement of
// the document's accessibility as a whole.
namespace pdf {

// The most of a file that is read: the largest artifact a download takes.
inline constexpr std::int64_t kMaxReadBytes = 100 * 1024 * 1024;
inline constexpr const char* kMaxReadText = "100 MB";

// How far the walks of a large document go. A walk stopped at its bound leaves
// Facts::complete false; what it found until then stands.
inline constexpr std::int64_t kMaxPagesWalked = 10000;     // pages whose fonts are looked at
inline constexpr std::int64_t kMaxFontsWalked = 2000;      // distinct font objects
inline constexpr std::int64_t kMaxStructElements = 50000;  // structure elements visited
inline constexpr int kMaxStructDepth = 100;                // nesting of structure elements
inline constexpr std::size_t kMaxFontsListed = 50;         // names in fontsNotEmbedded

struct Facts {
  bool readable = false;       // qpdf opened it, with its repairs when it needed them
  bool repaired = false;       // qpdf found the file damaged and read it through its repairs
  std::string error;           // not readable: qpdf's reason
  bool encrypted = false;      // encrypted, whether it opens without a password or not
  bool needsPassword = false;  // it opens only with a user password
  std::int64_t pages = 0;
  bool structTree = false;             // the catalog has a structure tree (StructTreeRoot)
  bool marked = false;                 // the catalog's /MarkInfo says /Marked true
  std::string lang;                    // the catalog's /Lang; empty when none
  std::string title;                   // the document information's /Title; empty when none
  bool displayDocTitle = false;        // /ViewerPreferences /DisplayDocTitle true
  std::int64_t figures = 0;            // Figure elements of the structure tree (role map applied)
  std::int64_t figuresWithoutAlt = 0;  // of those, the ones with neither /Alt nor /ActualText
  // The base names of the page resources' fonts that carry no font program (FontFile,
  // FontFile2 or FontFile3), each once, at most kMaxFontsListed.
  std::vector<std::string> fontsNotEmbedded;
  // Pages with a font among their resources. This reads the resources, not the content
  // streams: a page that names a font it never uses counts as text, and a page whose only
  // text sits in a form XObject does not.
  std::int64_t pagesWithText = 0;
  bool complete = true;  // every walk covered the whole document

  // A structure tree and /MarkInfo /Marked true.
  bool tagged() const { return structTree && marked; }
  // Some page has text to read: without, the document is a scan that needs OCR.
  bool textLayer() const { return pagesWithText > 0; }
};

// The facts as a JSON object: "readable", "repaired", "error" (when not readable),
// "encrypted", "needs_password", and for a readable document "pages", "tagged",
// "struct_tree", "marked", "lang", "title", "display_doc_title", "figures",
// "figures_without_alt", "fonts_not_embedded", "text_layer", "pages_with_text" and
// "complete".
base::Value toValue(const Facts& facts);
// The same, as compact JSON text (what the ledger keeps).
std::string toJSON(const Facts& facts);

// Reads the facts of the PDF held in `bytes`; `name` names it in qpdf's reasons. A document
// qpdf cannot read is no failure: its facts say so. Fails only when qpdf cannot be loaded
// ("cannot load qpdf (install libqpdf29): ...").
base::Result<Facts> factsOf(std::string_view bytes, std::string_view name);

// Loads qpdf, so that a run that reads many files fails once; fails as factsOf does.
base::Error loadReader();

// Reads the whole open file from its first byte, through a limit of kMaxReadBytes, and then
// its facts (factsOf); the file's position is left at its end. A file over the limit is not
// given to qpdf: its facts say it is too large to be read. Fails with the file system's error
// or factsOf's.
base::Result<Facts> readFacts(platform::File& file, std::string_view name);

// Why a document with these facts is not sent, or no error: "not a readable PDF: %s" with
// qpdf's reason, "PDF is password-protected; remove the password and send it again", or "PDF
// has %d pages; the service takes at most %d" for more than maxPages.
base::Error refusal(const Facts& facts, std::int64_t maxPages);

}  // namespace pdf
