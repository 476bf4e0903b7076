#include "platform/csv_api.h"

#include "platform/shared_library.h"

namespace platform {
namespace {

#ifdef _WIN32
// The library linked into the program.
base::Result<CsvAPI> loadCsv() { return CsvAPI{&csv_write}; }
#else
constexpr EntryPoint<CsvAPI> kCsvEntryPoints[] = {
    {"csv_write", fillMember<&CsvAPI::write>},
};

// The system's library, loaded when the first CSV field is written.
base::Result<CsvAPI> loadCsv() {
  CsvAPI api{};
  base::Result<const char*> name = openFirst(
      kCsvLibraries, "cannot load libcsv (install libcsv3): ", [&](const SharedLibrary& library) {
        return resolveEntryPoints<CsvAPI>(library, kCsvEntryPoints, api);
      });
  if (!name) return name.error();
  return api;
}
#endif

}  // namespace

base::Result<const CsvAPI*> csvAPI() {
  static const base::Result<CsvAPI> loaded = loadCsv();
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace platform
