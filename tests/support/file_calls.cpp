// The system calls that change files, refused or stopped on request, in the test program
// (linked in) and in the built program (this file as a library of its own, preloaded with
// LD_PRELOAD). Every other call, and every call while no variable asks for anything, goes to
// the C library unchanged.
//
// TAGMEND_TEST_REFUSED_CALLS lists the calls that give a file a name to refuse and the error
// each fails with ("link=EPERM,renameat2=EINVAL"): a file system without hard links, or
// without a rename that refuses to replace, on any machine.
//
// In the preloaded library only, the calls that change files are numbered in two series:
// writes to regular files ("write"), and the calls that flush, name or remove files ("name":
// fsync, link, linkat, renameat2, unlink). TAGMEND_TEST_STOP_AFTER ("write:12", "name:3")
// stops the process (SIGSTOP) right after that call returns, so that a test kills it exactly
// there; TAGMEND_TEST_CALL_COUNT names a file that receives both counts ("WRITES NAMES") when
// the process exits.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct Named {
  const char* name;
  int code;
};
constexpr Named kErrors[] = {
    {"EPERM", EPERM},   {"EMLINK", EMLINK}, {"ENOSYS", ENOSYS},         {"ENOTSUP", ENOTSUP},
    {"EINVAL", EINVAL}, {"EACCES", EACCES}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EROFS", EROFS},
    {"EEXIST", EEXIST}, {"EXDEV", EXDEV},
};

// The error the call named `call` is to fail with, or 0 when it is to go through.
int refusal(std::string_view call) {
  const char* list = std::getenv("TAGMEND_TEST_REFUSED_CALLS");
  if (list == nullptr) return 0;
  std::string_view rest = list;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || item.substr(0, equals) != call) continue;
    std::string_view code = item.substr(equals + 1);
    for (const Named& e : kErrors) {
      if (code == e.name) return e.code;
    }
    return EIO;  // an error this file does not know: refused all the same
  }
  return 0;
}

// The C library's definitions, looked up once the library is loaded, before any call: a
// write may come from a signal handler, where no lookup is safe.
using Link = int (*)(const char*, const char*);
using LinkAt = int (*)(int, const char*, int, const char*, int);
using RenameAt2 = int (*)(int, const char*, int, const char*, unsigned int);
Link realLink;
LinkAt realLinkAt;
RenameAt2 realRenameAt2;

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

#ifdef TAGMEND_FILE_CALLS_PRELOADED
using Write = ssize_t (*)(int, const void*, size_t);
using Fsync = int (*)(int);
using Unlink = int (*)(const char*);
Write realWrite;
Fsync realFsync;
Unlink realUnlink;

enum Series { kWrites, kNames };
std::atomic<long> counts[2];
Series stopSeries = kWrites;
long stopAfter = 0;  // 0: never

// Counts one call of the series and stops the process when it is the one asked for; errno
// stays as the call left it.
void counted(Series series) {
  int saved = errno;
  long n = ++counts[series];
  if (series == stopSeries && n == stopAfter) ::raise(SIGSTOP);
  errno = saved;
}

__attribute__((destructor)) void reportCounts() {
  const char* path = std::getenv("TAGMEND_TEST_CALL_COUNT");
  if (path == nullptr) return;
  if (FILE* out = std::fopen(path, "w")) {
    std::fprintf(out, "%ld %ld\n", counts[kWrites].load(), counts[kNames].load());
    std::fclose(out);
  }
}
#else
enum Series { kWrites, kNames };
void counted(Series) {}
#endif

__attribute__((constructor)) void lookUp() {
  realLink = next<Link>("link");
  realLinkAt = next<LinkAt>("linkat");
  realRenameAt2 = next<RenameAt2>("renameat2");
#ifdef TAGMEND_FILE_CALLS_PRELOADED
  realWrite = next<Write>("write");
  realFsync = next<Fsync>("fsync");
  realUnlink = next<Unlink>("unlink");
  if (const char* stop = std::getenv("TAGMEND_TEST_STOP_AFTER")) {
    std::string_view text = stop;
    stopSeries = text.starts_with("name:") ? kNames : kWrites;
    stopAfter = std::atol(stop + text.find(':') + 1);
  }
#endif
}

}  // namespace

extern "C" {

int link(const char* from, const char* to) noexcept {
  if (int err = refusal("link")) {
    errno = err;
    return -1;
  }
  int result = realLink(from, to);
  counted(kNames);
  return result;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
  if (int err = refusal("link")) {
    errno = err;
    return -1;
  }
  int result = realLinkAt(fromDir, from, toDir, to, flags);
  counted(kNames);
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to,
              unsigned int flags) noexcept {
  if (int err = refusal("renameat2")) {
    errno = err;
    return -1;
  }
  int result = realRenameAt2(fromDir, from, toDir, to, flags);
  counted(kNames);
  return result;
}

#ifdef TAGMEND_FILE_CALLS_PRELOADED
ssize_t write(int fd, const void* data, size_t n) {
  ssize_t result = realWrite(fd, data, n);
  int saved = errno;
  struct stat st;
  bool regular = result > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  errno = saved;
  if (regular) counted(kWrites);
  return result;
}

int fsync(int fd) {
  int result = realFsync(fd);
  counted(kNames);
  return result;
}

int unlink(const char* path) noexcept {
  int result = realUnlink(path);
  counted(kNames);
  return result;
}
#endif

}  // extern "C"
