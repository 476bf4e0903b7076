#pragma once

#include <cstddef>
#include <string>

// Real PDFs for the tests, made with qpdf: objects, a cross-reference table and a trailer,
// shaped as a case needs.
namespace testsupport {

struct PDFShape {
  int pages = 1;
  // Each page shows a line of text in Helvetica (a font resource, without font program);
  // without, each page is one image and nothing else: a scan.
  bool text = true;
  bool embeddedFont = false;  // the font carries a font program (/FontFile2)
  // A structure tree (a Document element with one P element per page, and the figures) and
  // /MarkInfo /Marked true.
  bool tagged = false;
  int figures = 0;         // Figure elements of the structure tree
  int figuresWithAlt = 0;  // of those, the first ones carry /Alt
  std::string lang;        // the catalog's /Lang, when not empty
  std::string title;       // the document information's /Title, when not empty
  bool displayDocTitle = false;
  // Encrypted (AES-256) when either is set: with a user password it opens only with it.
  std::string userPassword;
  std::string ownerPassword;
  // Bytes of an incompressible image on every page, to make a large file.
  std::size_t imageBytes = 0;
  enum class Damage {
    kNone,
    kRepairable,    // the cross-reference table is not where the trailer says: qpdf rebuilds it
    kBeyondRepair,  // the header and the end, with no object between: nothing to rebuild
  };
  Damage damage = Damage::kNone;
  // A comment after the end of the file: a document of the same shape with other content.
  std::string note;
};

// The bytes of a PDF of that shape. Aborts the test program when qpdf fails.
std::string makePDF(const PDFShape& shape = {});

// A one-page text PDF, made once.
const std::string& tinyPDF();

// tinyPDF with `name` in a comment after its end: a distinct content for each name.
std::string pdfNamed(const std::string& name);

}  // namespace testsupport
