/*
 * Implements the program's file operations on POSIX calls: open files, temporary files, publishing
 * under a new name, path resolution, permissions and byte locks. Failures become errors built by
 * osError from the operation, the path and errno, so errno must be read before another call can
 * change it. New content is meant to go through createTemp, then write, sync and close on the
 * file, then moveNoReplace or replace to give it its name. Open files and locks own their
 * descriptors and release them when destroyed. Plain path functions at the end work on text alone
 * and never touch the disk.
 */
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "platform/files.h"

namespace platform {
namespace {

// Builds "open /x/a: no such file or directory" from its three parts. The system's message loses
// its leading capital because it follows a colon, unless the second character is a capital too,
// which marks an abbreviation.
base::Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return base::Error(std::string(op) + " " + path + ": " + reason);
}

// Owns one descriptor. A value of -1 in fd_ means closed, and later reads, writes and syncs then
// return an error instead of reaching the system.
class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // An error from this close is lost, so a caller that must know whether its data was written
  // calls close() itself first.
  ~PosixFile() override { close(); }

  // May return fewer bytes than asked for; 0 for a nonzero n means the end of the file. Only an
  // interrupted call is repeated.
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (fd_ < 0) return base::Error("read " + path_ + ": file already closed");
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return osError("read", path_, errno);
    }
  }

  // The system may take only part of the data, so the loop goes on from where it stopped: of 10
  // bytes with 4 taken, the next call offers the last 6. On an error some of the data may already
  // be in the file.
  base::Error write(const char* data, std::size_t n) override {
    if (fd_ < 0) return base::Error("write " + path_ + ": file already closed");
    while (n > 0) {
      ssize_t put = ::write(fd_, data, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return osError("write", path_, errno);
      }
      data += put;
      n -= static_cast<std::size_t>(put);
    }
    return {};
  }

  base::Result<FileInfo> stat() override {
    struct stat st;
    // Needs no check for a closed file: fstat on -1 fails with EBADF, which is reported like other
    // errors.
    if (::fstat(fd_, &st) != 0) return osError("stat", path_, errno);
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    return info;
  }

  base::Error seek(std::int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return osError("seek", path_, errno);
    return {};
  }

  base::Error sync() override {
    if (fd_ < 0) return base::Error("sync " + path_ + ": file already closed");
    for (;;) {
      if (::fsync(fd_) == 0) return {};
      if (errno != EINTR) return osError("sync", path_, errno);
    }
  }

  base::Error close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Forgotten before the call, so that a second close or the destructor cannot close the same
    // number after the system has given it to another file.
    fd_ = -1;
    // EINTR counts as closed: Linux has already freed the descriptor by then, and a retry could
    // hit one opened by another thread.
    if (::close(fd) != 0 && errno != EINTR) return osError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

base::Result<std::unique_ptr<File>> openWith(std::string_view op, const std::string& path,
                                             int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is added for every caller, so programs started later do not inherit the file.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
    if (errno != EINTR) return osError(op, path, errno);
  }
}

// Whether link() failed because the file system has no hard links, rather than for the name.
bool refusesHardLinks(int err) {
  switch (err) {
    case EPERM:
    // The file already has as many names as its file system allows; a rename needs no further one.
    case EMLINK:
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return true;
    default:
      return false;
  }
}

// The one step that names a file without links: a rename that fails rather than replace.
base::Error renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // EINVAL means the file system does not support the flag, ENOSYS that the kernel lacks the call.
  // Both fall through to unsafePublication; other errors, such as EEXIST for a name already taken,
  // are reported as they are.
  if (err != EINVAL && err != ENOSYS) return osError("open", to, err);
#endif
  return unsafePublication(to);
}

// Flushes the directory that holds `path`, so that a name given in it survives a power cut.
// Best effort: the name is given either way, and some file systems cannot sync a directory.
void syncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "a.pdf" gives ".", "/a.pdf" gives "/" and "/x/a.pdf" gives "/x".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

// A lock on one byte of a file, held through an open file description of its own, so that
// two holders in one process exclude each other as two processes do.
class PosixLock : public FileLock {
 public:
  // Takes over a descriptor that already holds the lock. Closing it is what releases the lock,
  // which is why copying is forbidden: a copy would close the same number twice.
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::close(fd_); }
  PosixLock(const PosixLock&) = delete;
  PosixLock& operator=(const PosixLock&) = delete;

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<File>> RealFiles::openRead(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it, and the type
  // check that follows every open refuses anything else.
  return openWith("open", path, O_RDONLY | O_NONBLOCK, 0);
}

// Tries random names until one is free, and sets `path` only on success. The file is left in place
// when the returned object is destroyed, so the caller has to move or remove it.
base::Result<std::unique_ptr<File>> RealFiles::createTemp(const std::string& dir,
                                                          std::string_view prefix,
                                                          std::string_view suffix,
                                                          std::string* path) {
  // An empty directory means the current one, so the names then begin with "./".
  std::string base = dir.empty() ? "." : dir;
  if (base.back() != '/') base += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = base;
    candidate += prefix;
    candidate += std::to_string(random_.uint32());
    candidate += suffix;
    // O_EXCL makes the check for a free name and the creation one step; an existing file or link,
    // even a dangling one, gives EEXIST rather than being opened.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = candidate;
      return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, candidate));
    }
    // Either case uses up one of the 10000 attempts and draws a new number.
    if (errno == EEXIST || errno == EINTR) continue;
    // The error shows the pattern, with "*" for the number, since no single name is to blame.
    std::string pattern = base + std::string(prefix) + "*" + std::string(suffix);
    return osError("open", pattern, errno);
  }
  return base::Error("createtemp " + base + std::string(prefix) + "*" + std::string(suffix) +
                     ": too many names in use");
}

// Gives the file at `from` the name `to`, failing if that name is taken. The removal of the old
// name is not checked: if it fails, the move still succeeds and the file keeps both names.
base::Error RealFiles::moveNoReplace(const std::string& from, const std::string& to) {
  // A second name, then the first one gone: link() never replaces an existing name, which
  // rename() would.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
  } else {
    int err = errno;
    // An error about the name itself, such as EEXIST, ends here; only a refusal of links as such
    // goes on to the rename.
    if (!refusesHardLinks(err)) return osError("open", to, err);
    if (base::Error renamed = renameNoReplace(from, to)) return renamed;
  }
  syncDirectoryOf(to);
  return {};
}

base::Error RealFiles::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return {};
}

// Succeeds when nothing has this name and its length is allowed. The answer holds only for the
// moment, so the final naming must still refuse to replace, as moveNoReplace does.
base::Error RealFiles::checkNewName(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as a taken name.
  if (::lstat(path.c_str(), &st) == 0) return osError("open", path, EEXIST);
  if (errno != ENOENT) return osError("open", path, errno);
  return checkNameFits(path);
}

base::Error RealFiles::checkNameFits(const std::string& path) {
  // The open of a missing name says nothing of its length: the directory's limit does.
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Counted in bytes after the last slash: "/x/report.pdf" has 13, less 3 for "/x/", which leaves
  // 10.
  std::size_t nameLength = path.size() - (slash == std::string::npos ? 0 : slash + 1);
  // pathconf returns -1 both for an error and for "no limit", and only an error sets errno, so it
  // is cleared first.
  errno = 0;
  long nameMax = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (nameMax < 0 && errno != 0) return osError("open", path, errno);
  if (nameMax > 0 && nameLength > static_cast<std::size_t>(nameMax)) {
    return osError("open", path, ENAMETOOLONG);
  }
  return {};
}

std::string RealFiles::openedName(const std::string& path) { return path; }

// Lists one level without "." and "..", in the order the system gives. An error part way through
// discards the entries read so far.
base::Result<std::vector<DirEntry>> RealFiles::listDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return osError("open", path, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null at the end and on failure alike; errno tells them apart, so it is
    // cleared before each call, as the lstat below may have set it.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) break;
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = false;
    if (ent->d_type == DT_DIR) {
      isDir = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type with the entry, so it is looked up. lstat keeps a
      // link to a directory from counting as a directory, matching the entries that do carry a
      // type.
      struct stat st;
      std::string full = path + "/" + name;
      isDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  // Saved before closedir can change it.
  int err = errno;
  ::closedir(dir);
  if (err != 0) return osError("readdirent", path, err);
  return entries;
}

// Follows links, so the facts are those of the target; inspect describes the link itself.
base::Result<FileInfo> RealFiles::stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

base::Result<std::string> RealFiles::absolutePath(const std::string& path) {
  if (base::isAbsPathPosix(path)) return base::joinPathPosix(path, "");
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // The buffer doubles from 4096 bytes while the path does not fit. The last size still doubled
    // is 1 MiB, so the largest tried is 2 MiB.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return osError("getwd", path, errno);
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer back to the text before the terminating zero.
  cwd.resize(std::strlen(cwd.c_str()));
  return base::joinPathPosix(cwd, path);
}

// The path walked one element at a time as the kernel walks it, each link replaced by what it
// points to: ".." after a link leaves the link's target, not the folder that holds the link.
base::Result<std::string> RealFiles::finalPath(const std::string& path) {
  // The 41st link fails with ELOOP, which also ends a link that leads back to itself.
  constexpr int kMostLinks = 40;  // as the kernel's own limit
  std::string start = path;
  if (!base::isAbsPathPosix(path)) {
    base::Result<std::string> absolute = absolutePath(".");
    if (!absolute) return absolute.error();
    // Joined as plain text, so that ".." elements in the path reach the walk below instead of
    // being dropped before links are known.
    start = *absolute + "/" + path;
  }
  // The elements still to walk, the next one last.
  std::vector<std::string> pending;
  auto push = [&](std::string_view text) {
    std::vector<std::string> elements;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = std::min(text.find('/', at), text.size());
      if (end > at) elements.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    // Added in reverse, because the walk takes from the back: "a//b" adds b, then a, and a is
    // taken first. Empty elements are skipped. A link's target lands on top and so is walked
    // before the rest of the path.
    pending.insert(pending.end(), elements.rbegin(), elements.rend());
  };
  push(start);
  std::string done;         // resolved so far; empty for the root
  std::size_t missing = 0;  // elements at the end of `done` that do not exist
  int links = 0;
  // With /a/l a link to /c/d, the path /a/l/../b goes through /a, /c, /c/d and back to /c, and
  // ends as /c/b.
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Drops the last element: "/a/b" becomes "/a" and "/a" becomes empty, the root, where a
      // further ".." changes nothing.
      done.resize(done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      // Once the missing elements have all been stepped back over, the walk asks the system again.
      if (missing > 0) --missing;
      continue;
    }
    std::string next = done + "/" + name;
    // Nothing can exist below a missing element, so the rest is taken as written, without a
    // lookup.
    if (missing > 0) {
      done = std::move(next);
      ++missing;
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      // A missing element is no failure, which lets a path that is still to be created be
      // resolved. Other errors, such as a folder that may not be searched, end the walk.
      if (errno != ENOENT) return osError("realpath", path, errno);
      done = std::move(next);
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > kMostLinks) return osError("realpath", path, ELOOP);
    // A link's size is normally the length of its target, but some file systems, /proc among them,
    // report 0; 4096 bytes are allowed for then.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t got = ::readlink(next.c_str(), target.data(), target.size());
    if (got < 0) return osError("realpath", path, errno);
    target.resize(static_cast<std::size_t>(got));
    // An absolute target starts again from the root. A relative one continues from `done`, which
    // still names the folder holding the link.
    if (base::isAbsPathPosix(target)) done.clear();
    push(target);
  }
  return done.empty() ? std::string("/") : done;
}

namespace {

// Creates each missing directory from the top down: "/a/b" tries "/a", then "/a/b". An empty path
// succeeds with nothing made, and after a failure the directories already made stay.
base::Error makeEach(const std::string& path, mode_t mode) {
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    std::string part = path.substr(0, end);
    // A doubled or trailing slash repeats the part before it, which has been handled.
    if (part.back() == '/') continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    // An existing directory, or a link to one, is accepted and keeps its permissions; `mode`
    // applies to new ones only.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A file in the way is reported as "not a directory" rather than "file exists".
    return osError("mkdir", part, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

}  // namespace

// The mask can be read only by setting it: done once, while the program has one thread.
RealFiles::RealFiles(Random& random) : random_(random) {
  mode_t mask = ::umask(077);
  ::umask(mask);
  creationMask_ = static_cast<unsigned>(mask);
}

base::Error RealFiles::makeDirectories(const std::string& path) { return makeEach(path, 0700); }

// The system narrows 0777 by the umask: with 022 new directories get 0755.
base::Error RealFiles::makeSharedDirectories(const std::string& path) {
  return makeEach(path, 0777);
}

base::Error RealFiles::makeShared(const std::string& path) {
  // chmod ignores the umask, so the mask saved by the constructor is applied by hand: with 022 the
  // file gets 0644.
  if (::chmod(path.c_str(), static_cast<mode_t>(0666 & ~creationMask_)) != 0) {
    return osError("chmod", path, errno);
  }
  return {};
}

base::Result<std::unique_ptr<File>> RealFiles::openAppend(const std::string& path) {
  // With O_APPEND each write goes to the end of the file, wherever seek() has moved for reading.
  // The mode matters only when the file is created.
  return openWith("open", path, O_RDWR | O_APPEND | O_CREAT, 0600);
}

// Replaces an existing `to` in one step, so others see the old file or the new one. Both names
// must be on the same file system.
base::Error RealFiles::replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from, errno);
  return {};
}

base::Error RealFiles::makePrivate(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return osError("chmod", path, errno);
  return {};
}

base::Result<std::unique_ptr<File>> RealFiles::createPrivateTemp(const std::string& dir,
                                                                 std::string_view prefix,
                                                                 std::string_view suffix,
                                                                 std::string* path) {
  // Made with permission bits 0600, which the umask can only narrow.
  return createTemp(dir, prefix, suffix, path);
}

// Reports who besides the user could change the file, either directly or by swapping it through
// its folder.
base::Result<Ownership> RealFiles::ownership(const std::string& path) {
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return osError("stat", path, errno);
  const std::string dir = base::dirNamePosix(path);
  struct stat folder;
  if (::stat(dir.c_str(), &folder) != 0) return osError("stat", dir, errno);
  const uid_t user = ::geteuid();
  // Root does not count as foreign, as it can change the file whatever the permissions say.
  auto foreign = [&](uid_t owner) { return owner != user && owner != 0; };
  Ownership ownership;
  ownership.otherOwner = foreign(file.st_uid);
  ownership.othersMayWrite = (file.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  ownership.mode = static_cast<std::uint32_t>(file.st_mode & 07777);
  // A foreign owner who may write the folder counts just as group or other write permission does.
  bool othersWriteFolder = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                           (foreign(folder.st_uid) && (folder.st_mode & S_IWUSR) != 0);
  // The sticky bit clears the flag: a folder owned by root gives false with mode 1777, as /tmp
  // has, and true with 0777.
  ownership.openFolder = othersWriteFolder && (folder.st_mode & S_ISVTX) == 0;
  return ownership;
}

base::Result<std::optional<std::string>> RealFiles::othersWithAccess(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return osError("stat", path, errno);
  const mode_t mode = info.st_mode & 07777;
  // Nullopt means that only the owner has permission bits, as with 0600.
  if ((mode & 077) == 0) return std::optional<std::string>();
  // Mode 0640 gives "its group (mode 0640)" and 0644 gives "its group and others (mode 0644)".
  std::string who = (mode & 070) && (mode & 007) ? "its group and others"
                    : (mode & 070)               ? "its group"
                                                 : "others";
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return std::optional<std::string>(who + " (mode " + octal + ")");
}

namespace {

// An open file description's lock on one byte: it belongs to this open, not to the whole
// process. Null, without waiting, when another holder's lock excludes it.
base::Result<std::unique_ptr<FileLock>> lockByte(const std::string& path, std::int64_t offset,
                                                 bool shared, bool wait) {
  int fd = -1;
  do {
    // Creates the lock file if needed. Opened for reading and writing because a shared lock needs
    // the one and an exclusive lock the other; O_NOFOLLOW refuses a link as the last element.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  struct flock range;
  // The zeroing is needed: these lock commands fail with EINVAL unless l_pid is 0.
  std::memset(&range, 0, sizeof range);
  range.l_type = shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  // The byte need not exist, so an empty file can be locked at any offset.
  range.l_len = 1;
  int done = 0;
  do {
    done = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (done != 0 && wait && errno == EINTR);
  if (done != 0) {
    int err = errno;
    ::close(fd);
    // A lock held elsewhere is an ordinary answer, a null pointer without an error, so callers of
    // tryLock must check for both.
    if (!wait && (err == EAGAIN || err == EACCES)) return std::unique_ptr<FileLock>();
    return osError("lock", path, err);
  }
  return std::unique_ptr<FileLock>(std::make_unique<PosixLock>(fd));
}

}  // namespace

base::Result<std::unique_ptr<FileLock>> RealFiles::tryLock(const std::string& path,
                                                           std::int64_t offset, bool shared) {
  return lockByte(path, offset, shared, false);
}

base::Result<std::unique_ptr<FileLock>> RealFiles::lock(const std::string& path,
                                                        std::int64_t offset, bool shared) {
  return lockByte(path, offset, shared, true);
}

// Describes the path itself without following a link. A missing path is not an error: it returns
// the facts as default-constructed.
base::Result<PathFacts> RealFiles::inspect(const std::string& path) {
  struct stat st;
  PathFacts facts;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return facts;
    return osError("lstat", path, errno);
  }
  facts.exists = true;
  facts.link = S_ISLNK(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.regular = S_ISREG(st.st_mode);
  facts.ownedByUser = st.st_uid == ::geteuid();
  // Linux gives links mode 0777, so this is true for every link there; look at `link` first.
  facts.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

bool isAbsPath(std::string_view p) { return base::isAbsPathPosix(p); }
std::string joinPath(std::string_view d, std::string_view n) { return base::joinPathPosix(d, n); }
std::string baseName(std::string_view p) { return base::baseNamePosix(p); }
std::string dirName(std::string_view p) { return base::dirNamePosix(p); }
std::string privateFileAdvice(const std::string& path) {
  return "allow only its owner: chmod 600 " + path;
}

// This and the three tests below have fixed answers here and do not look at the path.
std::optional<RemotePath> remotePath(std::string_view) { return std::nullopt; }

bool isDeviceName(std::string_view) { return false; }
bool endsInDroppedChars(std::string_view) { return false; }
bool namesStream(std::string_view) { return false; }
char pathListSeparator() { return ':'; }

bool isWithin(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // Compares text only, so links and ".." must be resolved beforehand, as finalPath does. The next
  // line asks for a boundary: "/a/bc" begins with "/a/b" but is not within it, while "/" holds
  // every absolute path.
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string foldedName(std::string_view path) {
  // The full Unicode lower case of C.UTF-8, a character at a time; bytes that are no UTF-8
  // stay as they are.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string folded;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t length = 1;
    int c = base::decodeUTF8(path, at, &length);
    // Copies the one undecodable byte and tries again at the next.
    if (c < 0) {
      folded += path[at++];
      continue;
    }
    at += length;
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // Without the locale a character beyond ASCII stays as it is, while ASCII letters have been
    // lowered above.
    auto lower = static_cast<std::uint32_t>(
        utf8 != static_cast<locale_t>(0) ? ::towlower_l(static_cast<wint_t>(c), utf8) : c);
    base::appendUTF8(folded, lower);
  }
  return folded;
}

}  // namespace platform
