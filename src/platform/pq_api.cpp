/*
 * Turns a list of library names into a filled table of libpq function pointers, loaded at run
 * time. One table of symbol names serves both platform variants of the loader, which try each name
 * in turn and collect the reasons for failures. The result then passes a version check and is
 * cached for the process, so callers share one table.
 */
#include "platform/pq_api.h"

#include <string>

#include "platform/shared_library.h"

namespace platform {
namespace {

// A member added to PqAPI needs a row here too: the loaders start from a zeroed struct, so one
// without a row would stay null.
constexpr EntryPoint<PqAPI> kPqEntryPoints[] = {
    {"PQlibVersion", fillMember<&PqAPI::libVersion>},
    {"PQconninfoParse", fillMember<&PqAPI::conninfoParse>},
    {"PQconninfoFree", fillMember<&PqAPI::conninfoFree>},
    {"PQfreemem", fillMember<&PqAPI::freemem>},
    {"PQconnectdbParams", fillMember<&PqAPI::connectdbParams>},
    {"PQfinish", fillMember<&PqAPI::finish>},
    {"PQstatus", fillMember<&PqAPI::status>},
    {"PQerrorMessage", fillMember<&PqAPI::errorMessage>},
    {"PQserverVersion", fillMember<&PqAPI::serverVersion>},
    {"PQsetNoticeProcessor", fillMember<&PqAPI::setNoticeProcessor>},
    {"PQexec", fillMember<&PqAPI::exec>},
    {"PQexecParams", fillMember<&PqAPI::execParams>},
    {"PQresultStatus", fillMember<&PqAPI::resultStatus>},
    {"PQresultErrorField", fillMember<&PqAPI::resultErrorField>},
    {"PQclear", fillMember<&PqAPI::clear>},
    {"PQntuples", fillMember<&PqAPI::ntuples>},
    {"PQgetvalue", fillMember<&PqAPI::getvalue>},
    {"PQgetlength", fillMember<&PqAPI::getlength>},
    {"PQgetisnull", fillMember<&PqAPI::getisnull>},
    {"PQcmdTuples", fillMember<&PqAPI::cmdTuples>},
};

}  // namespace

#ifdef _WIN32
base::Result<PqAPI> openPq(std::span<const char* const> names) {
  std::string reasons;
  for (const char* name : names) {
    base::Result<std::optional<SharedLibrary>> library = SharedLibrary::openFromPath(name);
    if (!library) {
      reasons += (reasons.empty() ? "" : "; ") + library.error().message();
      continue;
    }
    // No error and no library means the name was not found; it adds no reason, which keeps the "on
    // the Path" message below reachable.
    if (!*library) continue;
    // Fresh for each candidate, so pointers from a library that lacks an entry point never mix
    // with the next one's.
    PqAPI api{};
    if (std::optional<std::string> lacking =
            resolveEntryPoints<PqAPI>(**library, kPqEntryPoints, api)) {
      reasons += (reasons.empty() ? "" : "; ") + *lacking;
      continue;
    }
    (*library)->keep();
    return api;
  }
  if (reasons.empty()) {
    return base::Error("the team ledger needs PostgreSQL's client library, libpq.dll, on the Path");
  }
  return base::Error("the team ledger cannot use PostgreSQL's client library: " + reasons);
}
#else
base::Result<PqAPI> openPq(std::span<const char* const> names) {
  PqAPI api{};
  base::Result<const char*> name =
      openFirst(names, "the team ledger needs PostgreSQL's client library (install libpq5): ",
                [&](const SharedLibrary& library) {
                  return resolveEntryPoints<PqAPI>(library, kPqEntryPoints, api);
                });
  if (!name) return name.error();
  return api;
}
#endif

namespace {

base::Result<PqAPI> checked(base::Result<PqAPI> api) {
  if (!api) return api;
  const int version = api->libVersion();
  if (version < kOldestPq) {
    // For example, 120005 is below 130000 and reads as "12.5": 120005 / 10000 is 12, the remainder
    // 5.
    return base::Error("libpq " + std::to_string(version / 10000) + "." +
                       std::to_string(version % 10000) +
                       " is too old: the team ledger needs PostgreSQL's client library 13 or "
                       "later");
  }
  return api;
}

}  // namespace

base::Result<const PqAPI*> pqAPI() {
  // Initialized once, even when threads race here. A failure is kept as well, so installing the
  // library takes effect only in a new process.
  static const base::Result<PqAPI> loaded = checked(openPq(kPqLibraries));
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace platform
