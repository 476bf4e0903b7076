/*
 * Builds PDF files in memory with qpdf from the traits in a PDFShape. makePDF has write assemble
 * and serialize the document, then edits the finished bytes: the binary mark first, then the
 * requested damage, then the note. Those edits either keep the length of what precedes the
 * cross-reference data or damage the file on purpose, so their place and order matter. tinyPDF
 * keeps one default document, from which pdfNamed derives variants.
 */
#include "support/pdf_maker.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

namespace testsupport {
namespace {

using Object = QPDFObjectHandle;

Object name(const std::string& text) { return Object::newName(text); }

// The result is already an indirect object of pdf, as a PDF stream has to be.
Object stream(QPDF& pdf, const std::string& data) { return pdf.newStream(data); }

// An image of `bytes` grey pixels in one row, its bytes those of a simple generator: no
// compression makes them smaller.
Object image(QPDF& pdf, std::size_t bytes, int page) {
  std::string pixels(bytes, '\0');
  // The page number varies the starting state, so pages do not repeat one image, while the same
  // page gets the same pixels in each run. The state must not be zero, because shifts and xors
  // would keep it there.
  unsigned state = 2463534242u + static_cast<unsigned>(page);
  for (char& c : pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state & 0xFF);
  }
  Object picture = stream(pdf, pixels);
  Object dict = picture.getDict();
  dict.replaceKey("/Type", name("/XObject"));
  dict.replaceKey("/Subtype", name("/Image"));
  // One row of 8-bit grey takes one byte a pixel, so the width equals the stream's length: 64
  // bytes make an image of 64 by 1.
  dict.replaceKey("/Width", Object::newInteger(static_cast<long long>(bytes)));
  dict.replaceKey("/Height", Object::newInteger(1));
  dict.replaceKey("/ColorSpace", name("/DeviceGray"));
  dict.replaceKey("/BitsPerComponent", Object::newInteger(8));
  return pdf.makeIndirectObject(picture);
}

// Without embedding, the font is only named, which works because Helvetica is one of the standard
// PDF fonts.
Object font(QPDF& pdf, bool embedded) {
  Object helvetica = Object::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  if (embedded) {
    // The font program's bytes are never read: only that it is there.
    Object descriptor = Object::parse(
        "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 /FontBBox [0 0 1000 1000] "
        "/ItalicAngle 0 /Ascent 718 /Descent -207 /CapHeight 718 /StemV 88 >>");
    descriptor.replaceKey("/FontFile2", stream(pdf, "font program"));
    helvetica.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
  }
  return pdf.makeIndirectObject(helvetica);
}

std::string write(const PDFShape& shape) {
  QPDF pdf;
  pdf.emptyPDF();
  Object root = pdf.getRoot();
  QPDFPageDocumentHelper pages(pdf);
  // All pages share this one font object. The null stands in for it when there is no text, and is
  // then never put into a page.
  Object sharedFont = shape.text ? font(pdf, shape.embeddedFont) : Object::newNull();
  Object document = Object::newNull(), kids = Object::newArray();
  Object treeRoot = Object::newNull();
  if (shape.tagged) {
    treeRoot = pdf.makeIndirectObject(Object::parse("<< /Type /StructTreeRoot >>"));
    document = pdf.makeIndirectObject(Object::parse("<< /Type /StructElem /S /Document >>"));
    // Parent and child point at each other, which is possible only because both are indirect
    // objects.
    document.replaceKey("/P", treeRoot);
    // kids is a handle to the array and not a copy, so paragraphs and figures appended later still
    // reach the document element.
    document.replaceKey("/K", kids);
    treeRoot.replaceKey("/K", document);
    root.replaceKey("/StructTreeRoot", treeRoot);
    root.replaceKey("/MarkInfo", Object::parse("<< /Marked true >>"));
  }
  for (int number = 1; number <= shape.pages; ++number) {
    Object page = pdf.makeIndirectObject(
        Object::parse("<< /Type /Page /MediaBox [0 0 595 842] /Resources << >> >>"));
    // This too is a handle: entries set through it land in the page's own dictionary.
    Object resources = page.getKey("/Resources");
    std::string content;
    if (shape.text) {
      resources.replaceKey("/Font", Object::newDictionary({{"/F1", sharedFont}}));
      const std::string line = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(number) + ") Tj ET";
      // Marked content ids count within a page, so 0 can serve on each one; the paragraph below
      // finds its text by /K 0 together with /Pg.
      content = shape.tagged ? "/P << /MCID 0 >> BDC " + line + " EMC" : line;
    }
    // An explicit size wins. Otherwise a text page gets no image, and a page without text gets 64
    // pixels so that it is not blank.
    const std::size_t pixels = shape.imageBytes > 0 ? shape.imageBytes : (shape.text ? 0 : 64);
    if (pixels > 0) {
      resources.replaceKey("/XObject",
                           Object::newDictionary({{"/Im1", image(pdf, pixels, number)}}));
      // The matrix stretches the unit square to 500 by 700 points at (50, 70), so it ends at (550,
      // 770), inside the 595 by 842 page. The leading space separates it from the text operators.
      content += " q 500 0 0 700 50 70 cm /Im1 Do Q";
    }
    page.replaceKey("/Contents", stream(pdf, content));
    pages.addPage(page, false);
    if (shape.tagged) {
      Object paragraph =
          pdf.makeIndirectObject(Object::parse("<< /Type /StructElem /S /P /K 0 >>"));
      paragraph.replaceKey("/P", document);
      // The page was appended at the end, so the last one in the document is the one this
      // paragraph belongs to.
      paragraph.replaceKey("/Pg", pages.getAllPages().back().getObjectHandle());
      kids.appendItem(paragraph);
    }
  }
  for (int i = 0; shape.tagged && i < shape.figures; ++i) {
    Object figure = pdf.makeIndirectObject(Object::parse("<< /Type /StructElem /S /Figure >>"));
    figure.replaceKey("/P", document);
    // The first figures get the text: with 3 figures and 2 with alt, "Figure 1" and "Figure 2"
    // have one and the third has none.
    if (i < shape.figuresWithAlt) {
      figure.replaceKey("/Alt", Object::newUnicodeString("Figure " + std::to_string(i + 1)));
    }
    kids.appendItem(figure);
  }
  if (!shape.lang.empty()) root.replaceKey("/Lang", Object::newUnicodeString(shape.lang));
  if (shape.displayDocTitle) {
    root.replaceKey("/ViewerPreferences", Object::parse("<< /DisplayDocTitle true >>"));
  }
  if (!shape.title.empty()) {
    Object info = pdf.makeIndirectObject(Object::newDictionary());
    info.replaceKey("/Title", Object::newUnicodeString(shape.title));
    // PDF keeps the information dictionary in the trailer, not in the catalog.
    pdf.getTrailer().replaceKey("/Info", info);
  }

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  // Uncompressed streams leave the page text readable in the bytes.
  writer.setCompressStreams(false);
  // Either password is enough to encrypt. With only an owner password the file still opens without
  // one, but its contents are encrypted.
  if (!shape.userPassword.empty() || !shape.ownerPassword.empty()) {
    writer.setStaticAesIV(true);
    writer.setR6EncryptionParameters(shape.userPassword.c_str(), shape.ownerPassword.c_str(), true,
                                     true, true, true, true, true, qpdf_r3p_full, true);
  }
  writer.write();
  // The buffer exists only once write() has finished.
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  // The size is passed because the bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace

// A qpdf exception ends the process with its message, so callers have no error to check.
std::string makePDF(const PDFShape& shape) {
  std::string bytes;
  try {
    bytes = write(shape);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "makePDF: %s\n", e.what());
    std::abort();
  }
  // qpdf's second line marks the file as binary; the same number of letters in its place keep
  // every offset, and a text PDF is then text throughout, as a request's record shows it.
  const std::size_t mark = bytes.find('\n') + 1;
  if (bytes.compare(mark, 1, "%") == 0) bytes.replace(mark + 1, 4, "text");
  switch (shape.damage) {
    case PDFShape::Damage::kNone:
      break;
    case PDFShape::Damage::kRepairable: {
      // The offset after "startxref" now points into the header.
      const std::size_t at = bytes.rfind("startxref\n");
      // "startxref\n" is 10 characters long, so at + 10 is the offset's first digit. With "1234"
      // there, end - at - 10 is 4 and those digits become "3"; the objects all lie before this
      // point and do not move.
      const std::size_t end = bytes.find('\n', at + 10);
      bytes.replace(at + 10, end - at - 10, "3");
      break;
    }
    case PDFShape::Damage::kBeyondRepair:
      // Only the header line survives, so there are no objects left to rebuild from.
      bytes = bytes.substr(0, bytes.find('\n') + 1) + "% nothing of the document is left\n%%EOF\n";
      break;
  }
  // Added last, as a comment after the end marker, so no offset in the file changes.
  if (!shape.note.empty()) bytes += "% " + shape.note + "\n";
  return bytes;
}

const std::string& tinyPDF() {
  static const std::string pdf = makePDF();
  return pdf;
}

// The trailing comment gives each name different bytes, and so a different hash, for the same one
// document.
std::string pdfNamed(const std::string& name) { return tinyPDF() + "% " + name + "\n"; }

}  // namespace testsupport
