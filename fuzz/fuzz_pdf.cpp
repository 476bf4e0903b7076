// The local reading of a PDF: whatever the bytes, qpdf's reading and the walks over what it
// found end, within their bounds, with facts that agree with themselves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "pdf/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<pdf::Facts> facts = pdf::factsOf(bytes, "fuzz.pdf");
  if (!facts) return 0;  // qpdf could not be loaded
  if (facts->figuresWithoutAlt > facts->figures || facts->pagesWithText > facts->pages ||
      facts->fontsNotEmbedded.size() > pdf::kMaxFontsListed ||
      (!facts->readable && (facts->pages != 0 || facts->error.empty()))) {
    __builtin_trap();
  }
  if (!base::parseGeneric(pdf::toJSON(*facts))) __builtin_trap();
  (void)pdf::refusal(*facts, 25);
  return 0;
}
