#pragma once

#include <libpq-fe.h>

#include <span>

#include "base/error.h"

namespace platform {

// The entry points of libpq, PostgreSQL's client library, that the team ledger needs. The
// library is loaded when the first team ledger is opened, so a run that keeps its ledger on
// the machine never maps it: on Linux the system's libpq.so.5 (Debian's libpq5), on Windows
// libpq.dll from a folder of the Path, as PostgreSQL's installers leave it.
struct PqAPI {
  decltype(&PQlibVersion) libVersion;
  decltype(&PQconninfoParse) conninfoParse;
  decltype(&PQconninfoFree) conninfoFree;
  decltype(&PQfreemem) freemem;
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQfinish) finish;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQserverVersion) serverVersion;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&PQexec) exec;
  decltype(&PQexecParams) execParams;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQresultErrorField) resultErrorField;
  decltype(&PQclear) clear;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQcmdTuples) cmdTuples;
};

// The names libpq is loaded by.
#ifdef _WIN32
inline constexpr const char* kPqLibraries[] = {"libpq.dll"};
#else
inline constexpr const char* kPqLibraries[] = {"libpq.so.5"};
#endif

// The entry points of the first of the named libraries that loads and has them all; the
// library stays mapped for the process. On Linux the libraries are found by the system's
// rules; fails with "the team ledger needs PostgreSQL's client library (install libpq5): "
// and each library's reason, separated by "; ". On Windows each is looked for in the folders
// of the Path (SharedLibrary::openFromPath); fails with "the team ledger needs PostgreSQL's
// client library, libpq.dll, on the Path" when no folder holds it, or with the reason the
// one found could not be used.
base::Result<PqAPI> openPq(std::span<const char* const> names);

// The oldest libpq the team ledger works with: 13, as PQlibVersion numbers it.
inline constexpr int kOldestPq = 130000;

// The library of kPqLibraries, loaded and checked on first use and the same on every call;
// fails with openPq's message, or "libpq VERSION is too old: the team ledger needs
// PostgreSQL's client library 13 or later".
base::Result<const PqAPI*> pqAPI();

}  // namespace platform
