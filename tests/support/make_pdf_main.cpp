// tagmend-make-pdf: writes a PDF that qpdf makes, for the scripts of the tests and benchmarks.
// Usage: tagmend-make-pdf [--pages N] [--image-bytes N] [--scan] [--tagged] OUTPUT.pdf
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/pdf_maker.h"

int main(int argc, char** argv) {
  testsupport::PDFShape shape;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pages" && i + 1 < argc) {
      shape.pages = std::atoi(argv[++i]);
    } else if (arg == "--image-bytes" && i + 1 < argc) {
      shape.imageBytes = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (arg == "--scan") {
      shape.text = false;
    } else if (arg == "--tagged") {
      shape.tagged = true;
    } else if (output.empty() && arg.rfind("--", 0) != 0) {
      output = arg;
    } else {
      output.clear();
      break;
    }
  }
  if (output.empty() || shape.pages < 1) {
    std::fprintf(stderr,
                 "usage: tagmend-make-pdf [--pages N] [--image-bytes N] [--scan] [--tagged] "
                 "OUTPUT.pdf\n");
    return 2;
  }
  std::ofstream out(output, std::ios::binary);
  out << testsupport::makePDF(shape);
  return out.good() ? 0 : 1;
}
