#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/random.h"

namespace platform {

struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::int64_t size = 0;
};

// Who besides the user could have written a file, as far as trusting its content asks.
struct Ownership {
  // Its owner is another account than the user's and the system's own (root; on Windows
  // SYSTEM and the Administrators group).
  bool otherOwner = false;
  // Another account may write it: write permission for its group or for others; on Windows an
  // entry of its access list that lets an account other than those write it or change its
  // permissions, or no access list at all.
  bool othersMayWrite = false;
  // Another account may add, remove and rename files in the folder that holds it: the folder
  // is writable by its group or by others, or belongs to another account than the user's or
  // root's, and has no sticky bit. Never on Windows, where a file that another account put in
  // its place belongs to that account.
  bool openFolder = false;
  // The permission bits of the file (POSIX systems), as "chmod" takes them; 0 on Windows.
  std::uint32_t mode = 0;
};

// An open file. The destructor closes it if close() was not called.
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; 0 means the end of the file.
  virtual base::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Writes all n bytes or fails.
  virtual base::Error write(const char* data, std::size_t n) = 0;
  // Type and size of the open file itself.
  virtual base::Result<FileInfo> stat() = 0;
  // Moves the position of the next read or write to `offset` bytes from the start.
  virtual base::Error seek(std::int64_t offset) = 0;
  // Waits until what was written is on the disk itself, so that a power cut keeps it.
  virtual base::Error sync() = 0;
  // Closes the file; a second call does nothing.
  virtual base::Error close() = 0;
};

// A lock on a file that this process holds while the object lives; the end of the process
// releases it too.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// What the system says of a path itself, a link at it not followed.
struct PathFacts {
  bool exists = false;
  bool link = false;  // a symbolic link, or on Windows a reparse point (a junction included)
  bool directory = false;
  bool regular = false;
  // Owned by the user the program runs as (on Windows: that account, or the Administrators).
  bool ownedByUser = false;
  // Another user may write it: group or others on POSIX systems, an account other than the
  // user, SYSTEM and the Administrators on Windows.
  bool othersMayWrite = false;
};

struct DirEntry {
  std::string name;
  bool directory = false;  // the entry's own type; links are not followed
  // Left out of the user's own listings: on Windows a file with the hidden or system
  // attribute, which dir and Explorer do not show; never on POSIX systems.
  bool hidden = false;
};

// File system access. Paths are UTF-8 text; error texts read "op path: reason".
class Files {
 public:
  virtual ~Files() = default;
  virtual base::Result<std::unique_ptr<File>> openRead(const std::string& path) = 0;
  // A new file dir/prefix<random>suffix, read-write, permission bits 0600; another random
  // name is tried when one exists. Its path is stored in *path.
  virtual base::Result<std::unique_ptr<File>> createTemp(const std::string& dir,
                                                         std::string_view prefix,
                                                         std::string_view suffix,
                                                         std::string* path) = 0;
  // Gives the file at `from` the name `to` in one step that never replaces anything, the
  // directory's new entry flushed to disk where the system allows it: for a file synced
  // before, `to` names the whole file or nothing, even after a kill or a power cut. Fails with
  // "open TO: file exists" when `to` exists (a dangling link included), with the file system's
  // error, or, changing nothing, on a file system that offers neither hard links nor a rename that
  // refuses to replace (unsafePublication).
  virtual base::Error moveNoReplace(const std::string& from, const std::string& to) = 0;
  virtual base::Error remove(const std::string& path) = 0;
  // Whether `path` is free for a new file, creating nothing: fails with "open PATH: file
  // exists" when anything has that name (a dangling link included), or with the file
  // system's error for a name it cannot hold there (too long, a missing directory).
  virtual base::Error checkNewName(const std::string& path) = 0;
  // Whether the file system can hold a file of that name in its directory, whether or not
  // one exists: fails with the file system's error for a name it cannot hold (too long).
  virtual base::Error checkNameFits(const std::string& path) = 0;
  // The path with its last element as the system opens it, the directory part as written:
  // on Windows the long name of an 8.3 short name ("LONG~4SN.PDF"), without the dots and
  // spaces that end a name and that Windows drops, in the letter case as written. The path
  // unchanged on POSIX systems, and when no file has that name.
  virtual std::string openedName(const std::string& path) = 0;
  // The entries of a directory in no particular order, without "." and "..".
  virtual base::Result<std::vector<DirEntry>> listDir(const std::string& path) = 0;

  // Type and size of what `path` names, links followed. Fails with the file system's error.
  virtual base::Result<FileInfo> stat(const std::string& path) {
    return base::Error("stat " + path + ": not supported");
  }
  // The absolute form of `path`: a relative one is taken from the working directory; "." and
  // ".." elements are resolved in the text, links are not.
  virtual base::Result<std::string> absolutePath(const std::string& path) {
    return base::Error("abs " + path + ": not supported");
  }
  // The absolute path as the system finds it now: every symbolic link (on Windows every
  // reparse point) and "." or ".." element resolved, and on Windows every short (8.3) name
  // long and in the letter case the file system keeps. Elements at the end that do not exist
  // yet are kept as written. Fails with the file system's error.
  virtual base::Result<std::string> finalPath(const std::string& path) {
    return base::Error("realpath " + path + ": not supported");
  }
  // The directory at `path` and its missing parents, each made with permission bits 0700;
  // those that exist stay as they are. Fails when a name on the way is not a directory.
  virtual base::Error makeDirectories(const std::string& path) {
    return base::Error("mkdir " + path + ": not supported");
  }
  // The file at `path` opened to read and to append, made with permission bits 0600 when
  // missing: every write goes to its end, wherever the last read or seek left off.
  virtual base::Result<std::unique_ptr<File>> openAppend(const std::string& path) {
    return base::Error("open " + path + ": not supported");
  }
  // Gives the file at `from` the name `to` in one step, replacing the file that had it.
  virtual base::Error replace(const std::string& from, const std::string& to) {
    (void)to;
    return base::Error("rename " + from + ": not supported");
  }
  // Locks the byte at `offset` of the file at `path` (made with permission bits 0600 when
  // missing) for the returned object's life, without waiting: null when another holder's
  // lock excludes it, another holder in this process included. A shared lock excludes only
  // exclusive ones. The byte need not exist.
  virtual base::Result<std::unique_ptr<FileLock>> tryLock(const std::string& path,
                                                          std::int64_t offset, bool shared) {
    (void)offset;
    (void)shared;
    return base::Error("lock " + path + ": not supported");
  }
  // As tryLock, but waits while another holder's lock excludes it: for a lock that others
  // hold only for a moment.
  virtual base::Result<std::unique_ptr<FileLock>> lock(const std::string& path, std::int64_t offset,
                                                       bool shared) {
    (void)offset;
    (void)shared;
    return base::Error("lock " + path + ": not supported");
  }
  // What the system says of the path itself, links not followed. A path where nothing is
  // gives facts with `exists` false; other failures the file system's error.
  virtual base::Result<PathFacts> inspect(const std::string& path) {
    return base::Error("lstat " + path + ": not supported");
  }
  // As makeDirectories, each folder made with the permissions the user's file-creation mask
  // gives: for a tree to publish.
  virtual base::Error makeSharedDirectories(const std::string& path) {
    return base::Error("mkdir " + path + ": not supported");
  }
  // Gives the file at `path` the permissions a file made anew there gets: on POSIX systems
  // 0666 less the user's file-creation mask, on Windows the folder's inherited access list.
  virtual base::Error makeShared(const std::string& path) {
    return base::Error("chmod " + path + ": not supported");
  }
  // Lets the user alone read and write the file at `path`: permission bits 0600; on Windows
  // an access list that grants the user's own account full control, names nobody else and
  // takes nothing from the folder. Fails with the system's error.
  virtual base::Error makePrivate(const std::string& path) {
    return base::Error("chmod " + path + ": not supported");
  }
  // A new file as createTemp makes it that only the user may open from the moment it exists:
  // permission bits 0600; on Windows created with makePrivate's access list, so that no other
  // account can open it before anything is written.
  virtual base::Result<std::unique_ptr<File>> createPrivateTemp(const std::string& dir,
                                                                std::string_view prefix,
                                                                std::string_view suffix,
                                                                std::string* path) {
    base::Result<std::unique_ptr<File>> file = createTemp(dir, prefix, suffix, path);
    if (!file) return file;
    if (base::Error err = makePrivate(*path)) {
      (void)remove(*path);
      return err;
    }
    return file;
  }
  // Who besides the user could have written the file at `path` (links followed) and the folder
  // that holds it. Fails with the file system's error, "stat PATH: no such file or directory"
  // among them.
  virtual base::Result<Ownership> ownership(const std::string& path) {
    return base::Error("stat " + path + ": not supported");
  }
  // Who besides the user may use the file at `path`, as ssh asks it of a key file: nothing
  // when nobody may. On POSIX systems any permission bit of the group or others counts:
  // "its group and others (mode 0644)"; on Windows every account other than the user's own,
  // SYSTEM and Administrators that its access list lets read it: "Everyone, BUILTIN\Users".
  // Fails with the system's error.
  virtual base::Result<std::optional<std::string>> othersWithAccess(const std::string& path) {
    return base::Error("stat " + path + ": not supported");
  }
};

// moveNoReplace's failure where the file system cannot name a file without risk: "rename TO:
// the file system cannot publish a file without the risk of replacing another; nothing was
// saved". A copy into the final name would be no way out: a kill in the middle of one leaves a
// partial file under that name.
inline base::Error unsafePublication(const std::string& to) {
  return base::Error("rename " + to +
                     ": the file system cannot publish a file without the risk of replacing "
                     "another; nothing was saved");
}

// The host's file system; temporary names are drawn from `random`.
class RealFiles : public Files {
 public:
  explicit RealFiles(Random& random);
  base::Result<std::unique_ptr<File>> openRead(const std::string& path) override;
  base::Result<std::unique_ptr<File>> createTemp(const std::string& dir, std::string_view prefix,
                                                 std::string_view suffix,
                                                 std::string* path) override;
  base::Error moveNoReplace(const std::string& from, const std::string& to) override;
  base::Error remove(const std::string& path) override;
  base::Error checkNewName(const std::string& path) override;
  base::Error checkNameFits(const std::string& path) override;
  std::string openedName(const std::string& path) override;
  base::Result<std::vector<DirEntry>> listDir(const std::string& path) override;
  base::Result<FileInfo> stat(const std::string& path) override;
  base::Result<std::string> absolutePath(const std::string& path) override;
  base::Result<std::string> finalPath(const std::string& path) override;
  base::Error makeDirectories(const std::string& path) override;
  base::Result<std::unique_ptr<File>> openAppend(const std::string& path) override;
  base::Error replace(const std::string& from, const std::string& to) override;
  base::Result<std::unique_ptr<FileLock>> tryLock(const std::string& path, std::int64_t offset,
                                                  bool shared) override;
  base::Result<std::unique_ptr<FileLock>> lock(const std::string& path, std::int64_t offset,
                                               bool shared) override;
  base::Result<PathFacts> inspect(const std::string& path) override;
  base::Error makeSharedDirectories(const std::string& path) override;
  base::Error makeShared(const std::string& path) override;
  base::Error makePrivate(const std::string& path) override;
  base::Result<std::unique_ptr<File>> createPrivateTemp(const std::string& dir,
                                                        std::string_view prefix,
                                                        std::string_view suffix,
                                                        std::string* path) override;
  base::Result<Ownership> ownership(const std::string& path) override;
  base::Result<std::optional<std::string>> othersWithAccess(const std::string& path) override;

 private:
  Random& random_;
  unsigned creationMask_ = 077;  // the process's file-creation mask, read when made
};

// The path rules of the system the program runs on, from the two families of base/paths.h:
// Windows rules in the Windows build, POSIX rules elsewhere.
bool isAbsPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
std::string baseName(std::string_view path);
std::string dirName(std::string_view path);
// Whether the last element names a device rather than a file (base::isDeviceNameWindows on
// Windows), or ends in a dot or a space that the system drops (Windows); never on POSIX.
bool isDeviceName(std::string_view path);
// The path as names are compared to tell whether two are one: without regard to letter case on
// every system (Windows's own case rules on Windows, where the dots and spaces that end a name
// are dropped too); two paths whose folded forms are equal may name one file somewhere.
std::string foldedName(std::string_view path);
bool endsInDroppedChars(std::string_view path);
// What separates the folders of a list in one variable, as PATH does: ':', or ';' on Windows.
char pathListSeparator();
// Whether the path names a stream of a file rather than the file: on Windows a colon after the
// drive's ("C:\x\a.pdf:hidden"), which NTFS takes for an alternate data stream that the
// file's listing and Explorer do not show; never on POSIX systems.
bool namesStream(std::string_view path);
// Whether `path` is `folder` or lies below it, both as Files::finalPath gives them: names
// compared byte for byte on POSIX systems, as foldedName compares them on Windows.
bool isWithin(std::string_view path, std::string_view folder);

// Where a path that leaves this machine leads: a network share named in the path's text
// ("\\server\share\...", "//server/share/...", "\\?\UNC\server\share\...") or, on Windows,
// a path on a drive letter that the system maps to a share (GetDriveTypeW says DRIVE_REMOTE),
// which opening would reach as its UNC form does. The one rule of what is remote; device paths
// ("\\.\", other "\\?\" forms) are not, and base::isNetworkOrDevicePath refuses them apart.
struct RemotePath {
  // The UNC form, "\\server\share\docs\a.pdf"; empty when the system cannot name the share
  // behind a mapped drive.
  std::string unc;
};
// Nothing for a path that stays on this machine, and on POSIX systems, whose paths name no
// shares.
std::optional<RemotePath> remotePath(std::string_view path);

// How a user lets only themselves read the file at `path`, for a message about one that
// othersWithAccess finds open: "allow only its owner: chmod 600 PATH"; on Windows "let only your
// account, SYSTEM and Administrators read it".
std::string privateFileAdvice(const std::string& path);

}  // namespace platform
