#include "pdf.h"

#include <cstdio>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <vector>

namespace sandbox {

namespace {

int64_t countSpelling(std::string_view pdf, std::string_view marker) {
  int64_t count = 0;
  for (size_t at = pdf.find(marker); at != std::string_view::npos;
       at = pdf.find(marker, at + marker.size())) {
    size_t next = at + marker.size();
    // Leaves out the page tree node "/Type /Pages"; a marker at the very end of the text still
    // counts.
    if (next < pdf.size() && pdf[next] == 's') continue;
    ++count;
  }
  return count;
}

// Keeps the text printable ASCII and escapes what a PDF literal string treats specially.
std::string pdfLiteral(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c >= 0x20 && c < 0x7f) {
      out += c;
    } else {
      out += '?';
    }
  }
  return out;
}

}  // namespace

int64_t countPages(std::string_view pdf) {
  // The spellings differ by a space, so no object is counted twice.
  int64_t pages = countSpelling(pdf, "/Type /Page") + countSpelling(pdf, "/Type/Page");
  return pages < 1 ? 1 : pages;
}

Reading readPDF(const std::string& bytes) {
  Reading reading;
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("upload.pdf", bytes.data(), bytes.size(), "");
    reading.pages = static_cast<int64_t>(QPDFPageDocumentHelper(pdf).getAllPages().size());
    reading.readable = true;
  } catch (const QPDFExc& e) {
    reading.needsPassword = e.getErrorCode() == qpdf_e_password;
  } catch (const std::exception&) {
  }
  return reading;
}

int64_t pagesOf(const Reading& reading, std::string_view pdf) {
  return reading.readable ? reading.pages : countPages(pdf);
}

std::string onePagePDF(std::string_view text) {
  std::string content = "BT /F1 14 Tf 72 720 Td (" + pdfLiteral(text) + ") Tj ET\n";
  // Position gives the object number, starting at 1, and references such as "4 0 R" rely on it:
  // reordering the list breaks them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R /Lang (en-US) >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended, as the table points at its first
    // byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // A table entry must be exactly 20 bytes, which the space before the newline completes. The
    // first object follows a 15-byte header, so its entry starts with 0000000015.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace sandbox
