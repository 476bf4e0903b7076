#pragma once

#include <csv.h>

#include "base/error.h"

namespace platform {

// The entry point of libcsv that a CSV writer needs:
//   csv_write  one field between double quotes, each double quote in it doubled (RFC 4180),
//              into a buffer of the given size; returns the size the field needs, so a call
//              with no buffer measures it. A field holds commas, line breaks and UTF-8 as
//              they are.
// A writer joins the fields with commas and ends each record with CR LF. Its twin for a C
// stream, csv_fwrite, is left out: files are written through platform::Files.
// On POSIX systems the library is loaded on first use (Debian's libcsv3), so a run that
// writes no CSV never maps it; the Windows program has it linked in.
struct CsvAPI {
  decltype(&csv_write) write;
};

// The names libcsv is loaded by on POSIX systems: Debian's libcsv3.
inline constexpr const char* kCsvLibraries[] = {"libcsv.so.3"};

// libcsv, loaded on first use and the same on every call. Fails with "cannot load libcsv
// (install libcsv3): " and the loader's reason.
base::Result<const CsvAPI*> csvAPI();

}  // namespace platform
