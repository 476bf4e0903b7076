#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sandbox {

// Number of page objects in a PDF: occurrences of "/Type /Page" or "/Type/Page" not followed
// by "s"; at least 1.
int64_t countPages(std::string_view pdf);

// A small valid one-page PDF with a correct cross-reference table, showing one line of text.
std::string onePagePDF(std::string_view text);

}  // namespace sandbox
