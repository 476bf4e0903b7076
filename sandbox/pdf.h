#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox {

// Number of page objects in a PDF: occurrences of "/Type /Page" or "/Type/Page" not followed
// by "s"; at least 1.
int64_t countPages(std::string_view pdf);

// What qpdf makes of an upload, opened without a password.
struct Reading {
  bool readable = false;       // qpdf opened it, repaired or not
  bool needsPassword = false;  // it opens only with a user password
  int64_t pages = 0;           // when readable
};
Reading readPDF(const std::string& bytes);

// The pages of an upload: qpdf's count when it reads the file, else countPages.
int64_t pagesOf(const Reading& reading, std::string_view pdf);

// A small valid one-page PDF with a correct cross-reference table, showing one line of text.
std::string onePagePDF(std::string_view text);

}  // namespace sandbox
