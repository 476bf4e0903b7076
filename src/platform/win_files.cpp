#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <sddl.h>
#include <winnetwk.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "platform/files.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// Every open shares reading, writing and deletion, as files are shared on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Codes that mean the same to a user share one fixed wording; the rest fall back to the system's
// own text.
std::string reasonText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "no such file or directory";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "file exists";
    case ERROR_ACCESS_DENIED:
      return "access is denied";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_INVALID_NAME:
      return "invalid file name";
    default:
      return windowsErrorText(code);
  }
}

// The code is a parameter, not read here, because later calls can overwrite the thread's last
// error: callers pick it up right after the failing call. With "open", "a.txt" and
// ERROR_FILE_NOT_FOUND the message is "open a.txt: no such file or directory".
base::Error osError(std::string_view op, const std::string& path, DWORD code) {
  return base::Error(std::string(op) + " " + path + ": " + reasonText(code));
}

// An open file that owns its handle. INVALID_HANDLE_VALUE in handle_ marks it as closed; the path
// is kept only for error messages.
class WinFile : public File {
 public:
  WinFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WinFile() override { close(); }

  // May return fewer bytes than asked for, so callers read on until they get 0, which means the
  // end.
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return base::Error("read " + path_ + ": file already closed");
    DWORD got = 0;
    // ReadFile counts in 32 bits. Without the cap a request of exactly 4 GiB would be cast to 0
    // and its result would look like the end of the file.
    DWORD want = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
    if (!ReadFile(handle_, buf, want, &got, nullptr)) {
      DWORD code = GetLastError();
      // At the end of a disk file ReadFile succeeds with 0 bytes; these two codes are other forms
      // of the end, the second when a pipe's writer has closed it. All give 0.
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
      return osError("read", path_, code);
    }
    return static_cast<std::size_t>(got);
  }

  base::Error write(const char* data, std::size_t n) override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return base::Error("write " + path_ + ": file already closed");
    // Goes on until everything is written, since one call may take only part: 2.5 GiB goes out as
    // pieces of at most 1 GiB. On an error, the pieces before it are already in the file.
    while (n > 0) {
      DWORD put = 0;
      DWORD want = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
      if (!WriteFile(handle_, data, want, &put, nullptr)) {
        return osError("write", path_, GetLastError());
      }
      data += put;
      n -= put;
    }
    return {};
  }

  base::Result<FileInfo> stat() override {
    BY_HANDLE_FILE_INFORMATION info;
    // Pipes and consoles have no such information, so they yield a default FileInfo and not an
    // error.
    if (GetFileType(handle_) != FILE_TYPE_DISK) return FileInfo{};
    if (!GetFileInformationByHandle(handle_, &info)) {
      return osError("stat", path_, GetLastError());
    }
    FileInfo out;
    out.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                         info.nFileSizeLow);
    return out;
  }

  // The offset counts from the start of the file, and the system refuses a negative one. On a file
  // from openAppend this moves only where reads happen; writes still go to the end.
  base::Error seek(std::int64_t offset) override {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) {
      return osError("seek", path_, GetLastError());
    }
    return {};
  }

  // FlushFileBuffers needs a handle with write access, so a file from openRead gets an error here.
  base::Error sync() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return base::Error("sync " + path_ + ": file already closed");
    if (!FlushFileBuffers(handle_)) return osError("sync", path_, GetLastError());
    return {};
  }

  base::Error close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return {};
    HANDLE handle = handle_;
    // Cleared before the handle is closed, so that a second close, the destructor's included, does
    // nothing even when CloseHandle fails. Closing a handle value twice could hit an unrelated
    // object that has since received the same value.
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return osError("close", path_, GetLastError());
    return {};
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// Opens with CreateFileW; `code` receives the failure's error code. A file it creates gets
// the security attributes given, else those the folder passes on.
HANDLE openHandle(const std::wstring& path, DWORD access, DWORD disposition, DWORD* code,
                  SECURITY_ATTRIBUTES* security = nullptr) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened, so that the type check after the
  // open reports it as a directory instead of the open failing.
  HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, security, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  *code = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return handle;
}

// The shared path of openRead and openAppend. An empty path is reported as missing, one that
// cannot be converted as an invalid name, both before any system call.
base::Result<std::unique_ptr<File>> openWith(std::string_view op, const std::string& path,
                                             DWORD access, DWORD disposition) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty())
    return osError(op, path, path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
  DWORD code = 0;
  HANDLE handle = openHandle(*wide, access, disposition, &code);
  if (handle == INVALID_HANDLE_VALUE) return osError(op, path, code);
  // From here the WinFile owns the handle and closes it when the caller drops the pointer.
  return std::unique_ptr<File>(std::make_unique<WinFile>(handle, path));
}

// A lock on a range of a file, held through a handle of its own, so that two holders in one
// process exclude each other as two processes do. Closing the handle releases it.
class WinLock : public FileLock {
 public:
  explicit WinLock(HANDLE handle) : handle_(handle) {}
  ~WinLock() override { CloseHandle(handle_); }
  // A copy would close the same handle a second time.
  WinLock(const WinLock&) = delete;
  WinLock& operator=(const WinLock&) = delete;

 private:
  HANDLE handle_;
};

// The account the program runs as, from its token: a TOKEN_USER in words of 8 bytes, or
// nothing with the system's error code in *code.
std::optional<std::vector<std::uint64_t>> tokenUser(DWORD* code) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    *code = GetLastError();
    return std::nullopt;
  }
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> user((size + 7) / 8 + 1);
  BOOL read = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  *code = read ? ERROR_SUCCESS : GetLastError();
  CloseHandle(token);
  if (!read) return std::nullopt;
  return user;
}

PSID sidOf(std::vector<std::uint64_t>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// An access list of one entry, full control for the user's account, in words of 8 bytes; or
// nothing with the system's error code in *code.
std::optional<std::vector<std::uint64_t>> privateAcl(DWORD* code) {
  std::optional<std::vector<std::uint64_t>> user = tokenUser(code);
  if (!user) return std::nullopt;
  PSID sid = sidOf(*user);
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<std::uint64_t> buffer((aclSize + 7) / 8);
  PACL acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    *code = GetLastError();
    return std::nullopt;
  }
  return buffer;
}

// The accounts whose hold on a file is the system's own: the local system and the
// Administrators group, whose members may take any file anyway.
bool isSystemAccount(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The rights by which an account changes a file's content, or its permissions and so then its
// content.
constexpr DWORD kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The directory as the start of a name inside it: with a separator at its end, but for a bare
// drive ("C:"), which names the drive's current directory and so takes the name directly.
std::string asPrefix(std::string dir) {
  // Examples: "" gives ".\", "C:" stays "C:", "C:\tmp" gives "C:\tmp\", and "C:/tmp/" stays as it
  // is.
  if (dir.empty()) return ".\\";
  bool bareDrive = dir.size() == 2 && dir[1] == ':';
  if (!bareDrive && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

}  // namespace

base::Result<std::unique_ptr<File>> RealFiles::openRead(const std::string& path) {
  return openWith("open", path, GENERIC_READ, OPEN_EXISTING);
}

// Tries random names until one is free. *path is set only on success, and the file stays on disk
// until the caller moves or removes it.
base::Result<std::unique_ptr<File>> RealFiles::createTemp(const std::string& dir,
                                                          std::string_view prefix,
                                                          std::string_view suffix,
                                                          std::string* path) {
  std::string base = asPrefix(dir);
  // Stands for all the tried names in error messages: directory "out", prefix "a" and suffix
  // ".tmp" give "out\a*.tmp".
  std::string pattern = base + std::string(prefix) + "*" + std::string(suffix);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = base;
    candidate += prefix;
    candidate += std::to_string(random_.uint32());
    candidate += suffix;
    std::optional<std::wstring> wide = nativePath(candidate);
    if (!wide) return osError("open", pattern, ERROR_INVALID_NAME);
    DWORD code = 0;
    // CREATE_NEW checks for the name and creates the file in one step, so a file that is already
    // there is never opened or emptied.
    HANDLE handle = openHandle(*wide, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &code);
    if (handle != INVALID_HANDLE_VALUE) {
      *path = candidate;
      return std::unique_ptr<File>(std::make_unique<WinFile>(handle, candidate));
    }
    // Only a taken name is worth another try. Other failures, such as a missing directory, would
    // come back for each of the 10000 names.
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
    return osError("open", pattern, code);
  }
  return base::Error("createtemp " + pattern + ": too many names in use");
}

// Errors are worded as a failed open of the new name, so a taken one reads "open <to>: file
// exists".
base::Error RealFiles::moveNoReplace(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = nativePath(from);
  std::optional<std::wstring> wideTo = nativePath(to);
  if (!wideFrom || !wideTo || to.empty()) return osError("open", to, ERROR_INVALID_NAME);
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name exists; with
  // MOVEFILE_WRITE_THROUGH it returns only once the new name is on the disk.
  if (MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  DWORD code = GetLastError();
  // The flags do not allow a copy, so a move to another volume fails here instead of turning into
  // a slow copy that others could see half done. It gets an error of its own, apart from the plain
  // failures below.
  if (code == ERROR_NOT_SAME_DEVICE || code == ERROR_NOT_SUPPORTED) {
    return unsafePublication(to);
  }
  return osError("open", to, code);
}

// DeleteFileW does not remove directories. A file still open through this code can be deleted,
// since openHandle shares deletion.
base::Error RealFiles::remove(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide) return osError("remove", path, ERROR_INVALID_NAME);
  if (!DeleteFileW(wide->c_str())) return osError("remove", path, GetLastError());
  return {};
}

// Tells early whether a name could be created. It holds only for that moment: another process may
// take the name afterwards, which moveNoReplace then still notices.
base::Error RealFiles::checkNewName(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("open", path, ERROR_INVALID_NAME);
  // The attributes of a link itself: a dangling one has a name too.
  if (GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) {
    return osError("open", path, ERROR_FILE_EXISTS);
  }
  DWORD code = GetLastError();
  // Only this code means that the folder is there and the name is free. A missing folder gives
  // ERROR_PATH_NOT_FOUND and is reported as an error.
  if (code != ERROR_FILE_NOT_FOUND) return osError("open", path, code);
  return checkNameFits(path);
}

base::Error RealFiles::checkNameFits(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("open", path, ERROR_INVALID_NAME);
  // Every Windows file system holds names of at most 255 UTF-16 units.
  std::size_t cut = wide->find_last_of(L"\\/:");
  // Counts the units after the last separator or drive colon, on the wide string because the limit
  // is in UTF-16 units, not bytes. For "C:\a\b.txt" the cut is at 4 and the size 10, which leaves
  // 5. A name of 255 units passes, one of 256 fails.
  std::size_t nameLength = wide->size() - (cut == std::wstring::npos ? 0 : cut + 1);
  if (nameLength > 255) return osError("open", path, ERROR_FILENAME_EXCED_RANGE);
  return {};
}

// Gives the name under which the file system keeps what the path opens, leaving the folder part as
// typed. It never fails: where the lookup cannot help, the path comes back as given or with only
// its trailing dots and spaces dropped.
std::string RealFiles::openedName(const std::string& path) {
  std::size_t start = path.find_last_of("\\/");
  if (start != std::string::npos) {
    // The separator stays with the folder part, so that dir + name joins up again without adding
    // one.
    ++start;
  } else {
    bool drive = path.size() >= 2 && path[1] == ':';
    // "C:notes.txt" has no separator but still splits, into "C:" and "notes.txt".
    start = drive ? 2 : 0;
  }
  const std::string dir = path.substr(0, start);
  std::string name = path.substr(start);
  // A name with wildcards would find another file's name.
  if (name == "." || name == ".." || name.find_first_of("*?<>\"") != std::string::npos) {
    return path;
  }
  // A "\\?\" path reaches the file system as written; any other loses the dots and spaces
  // at its end.
  if (!path.starts_with("\\\\?\\")) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  }
  // The name was empty or held nothing but dots and spaces, as "..." does, so there is no entry to
  // look up.
  if (name.empty()) return path;
  std::optional<std::wstring> wide = nativePath(dir + name);
  if (!wide) return path;
  // The directory entry the name opens, whose own name is the long one: a short name finds
  // its file too.
  WIN32_FIND_DATAW found;
  HANDLE find =
      FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  // Nothing has this name yet, as for a file still to be created: the shortened name is the one it
  // would get.
  if (find == INVALID_HANDLE_VALUE) return dir + name;
  FindClose(find);
  std::wstring_view longName = found.cFileName;
  // Typing "README.TXT" for an entry "readme.txt" keeps the typed form, while "PROGRA~1" differs
  // in more than case and is replaced by the entry's long name.
  std::wstring typed = widen(name);
  // The name as written when only the letter case differs: the user's spelling stays.
  if (longName.empty() ||
      CompareStringOrdinal(longName.data(), static_cast<int>(longName.size()), typed.data(),
                           static_cast<int>(typed.size()), TRUE) == CSTR_EQUAL) {
    return dir + name;
  }
  return dir + narrow(longName);
}

base::Result<std::vector<DirEntry>> RealFiles::listDir(const std::string& path) {
  // The search takes a pattern, not a folder: "C:\data" becomes "C:\data\*". An empty path would
  // become ".\*" and list the current directory, so it is refused below.
  std::optional<std::wstring> wide = nativePath(asPrefix(path) + "*");
  if (!wide || path.empty())
    return osError("open", path, path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
  std::wstring pattern = *wide;
  std::vector<DirEntry> entries;
  WIN32_FIND_DATAW found;
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A directory without any entry, not even "." and "..": a drive's root.
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    return osError("open", path, code);
  }
  do {
    std::wstring_view name = found.cFileName;
    // Searches return the folder itself and its parent too; a caller that descends into entries
    // would loop on them.
    if (name == L"." || name == L"..") continue;
    // A link is reported as what it is, not as what it points to.
    bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                     (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    bool hidden = (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    entries.push_back({narrow(name), directory, hidden});
  } while (FindNextFileW(find, &found));
  // FindNextFileW returns false both at the end and on a failure, and only the error code tells
  // them apart. It is read before FindClose, which could change it.
  DWORD code = GetLastError();
  FindClose(find);
  // A listing that breaks off is an error; the entries gathered so far are dropped, so a caller
  // never takes a partial list for a full one.
  if (code != ERROR_NO_MORE_FILES) return osError("readdirent", path, code);
  return entries;
}

base::Result<FileInfo> RealFiles::stat(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("stat", path, ERROR_INVALID_NAME);
  DWORD code = 0;
  // Asking for the attributes alone works on files whose content may not be read. The open follows
  // links, so this describes the target, while listDir describes the link itself.
  HANDLE handle = openHandle(*wide, FILE_READ_ATTRIBUTES, OPEN_EXISTING, &code);
  if (handle == INVALID_HANDLE_VALUE) return osError("stat", path, code);
  // Takes over the handle, which closes on return.
  WinFile file(handle, path);
  return file.stat();
}

base::Result<std::string> RealFiles::absolutePath(const std::string& path) {
  std::optional<std::wstring> wide = widenStrict(path);
  if (!wide || path.empty()) return osError("abs", path, ERROR_INVALID_NAME);
  // With no buffer the call returns the size needed, its terminating null included; the second
  // call returns the length without it. For "C:\a" that is 5, then 4, so a success is below size
  // and the string is cut to 4.
  DWORD size = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (size == 0) return osError("abs", path, GetLastError());
  std::wstring full(size, L'\0');
  DWORD got = GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
  if (got == 0 || got >= size) return osError("abs", path, GetLastError());
  full.resize(got);
  return narrow(full);
}

// The longest part of the path that exists, opened without access to its contents and named
// as the file system keeps it; the rest, which does not exist yet, added as written. The
// text is made absolute first, "." and ".." resolved in it as Windows resolves them.
base::Result<std::string> RealFiles::finalPath(const std::string& path) {
  base::Result<std::string> full = absolutePath(path);
  if (!full) return full.error();
  std::string existing = *full;
  std::vector<std::string> rest;  // the elements that do not exist, the last one first
  for (;;) {
    std::optional<std::wstring> wide = nativePath(existing);
    if (!wide) return osError("realpath", path, ERROR_INVALID_NAME);
    HANDLE handle = CreateFileW(wide->c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::wstring name(MAX_PATH, L'\0');
      DWORD got = 0;
      for (;;) {
        got = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (got < name.size()) break;
        name.resize(got + 1);
      }
      DWORD code = GetLastError();
      CloseHandle(handle);
      if (got == 0) return osError("realpath", path, code);
      name.resize(got);
      std::string resolved = narrow(name);
      if (resolved.starts_with("\\\\?\\UNC\\")) {
        resolved = "\\" + resolved.substr(7);
      } else if (resolved.starts_with("\\\\?\\")) {
        resolved = resolved.substr(4);
      }
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (!resolved.ends_with('\\')) resolved += '\\';
        resolved += *it;
      }
      return resolved;
    }
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return osError("realpath", path, code);
    }
    std::string parent = base::dirNameWindows(existing);
    std::string last = base::baseNameWindows(existing);
    if (last.empty() || parent == existing) return osError("realpath", path, code);
    // A "\\?\" path keeps its dots: they would name no folder here.
    if (last == "." || last == "..") return osError("realpath", path, ERROR_INVALID_NAME);
    rest.push_back(std::move(last));
    existing = std::move(parent);
  }
}

RealFiles::RealFiles(Random& random) : random_(random) {}

// Folders made on Windows take the access list their parent passes on, whichever call made
// them.
base::Error RealFiles::makeSharedDirectories(const std::string& path) {
  return makeDirectories(path);
}

base::Error RealFiles::makeShared(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("chmod", path, ERROR_INVALID_NAME);
  // An empty list of its own, no longer protected: the file takes what its folder passes on.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
    return osError("chmod", path, GetLastError());
  }
  DWORD code =
      SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &empty, nullptr);
  if (code != ERROR_SUCCESS) return osError("chmod", path, code);
  return {};
}

// Tries the full path first and climbs only when a parent is missing. For "a\b\c" where only "a"
// exists, the first attempt fails, the recursion makes "a\b", and the second attempt makes "c".
// Parents already made stay if a later step fails.
base::Error RealFiles::makeDirectories(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("mkdir", path, ERROR_INVALID_NAME);
  if (CreateDirectoryW(wide->c_str(), nullptr)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_PATH_NOT_FOUND) {
    std::string parent = dirName(path);
    // At the top of a path dirName has nothing left to remove; without this test the recursion
    // would not end.
    if (parent == path) return osError("mkdir", path, code);
    if (base::Error err = makeDirectories(parent)) return err;
    if (CreateDirectoryW(wide->c_str(), nullptr)) return {};
    code = GetLastError();
  }
  // A directory that is already there counts as success, also when another process made it between
  // the two attempts. A file of that name is reported as "not a directory".
  if (code == ERROR_ALREADY_EXISTS) {
    DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {};
    }
    return osError("mkdir", path, ERROR_DIRECTORY);
  }
  return osError("mkdir", path, code);
}

base::Result<std::unique_ptr<File>> RealFiles::openAppend(const std::string& path) {
  // Without the right to write anywhere else, every write goes to the end of the file.
  base::Result<std::unique_ptr<File>> file =
      openWith("open", path, GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  if (!file) return file;
  // openHandle can open directories too, so the type has to be checked on the open handle. On an
  // error return the file is dropped and its handle closed.
  base::Result<FileInfo> info = (*file)->stat();
  if (!info) return info.error();
  if (info->directory) return osError("open", path, ERROR_ACCESS_DENIED);
  return file;
}

// The counterpart of moveNoReplace that overwrites an existing target. It returns once the move is
// on the disk, and it fails across volumes, as no copy is allowed.
base::Error RealFiles::replace(const std::string& from, const std::string& to) {
  std::optional<std::wstring> wideFrom = nativePath(from);
  std::optional<std::wstring> wideTo = nativePath(to);
  if (!wideFrom || !wideTo) return osError("rename", from, ERROR_INVALID_NAME);
  if (!MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return osError("rename", from, GetLastError());
  }
  return {};
}

namespace {

// A lock on one byte through a handle of its own. Null, without waiting, when another
// holder's lock excludes it.
base::Result<std::unique_ptr<FileLock>> lockByte(const std::string& path, std::int64_t offset,
                                                 bool shared, bool wait) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("lock", path, ERROR_INVALID_NAME);
  DWORD code = 0;
  HANDLE handle = openHandle(*wide, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, &code);
  if (handle == INVALID_HANDLE_VALUE) return osError("lock", path, code);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD flags = (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY) | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
  if (!LockFileEx(handle, flags, 0, 1, 0, &at)) {
    code = GetLastError();
    CloseHandle(handle);
    if (!wait && (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING)) {
      return std::unique_ptr<FileLock>();
    }
    return osError("lock", path, code);
  }
  return std::unique_ptr<FileLock>(std::make_unique<WinLock>(handle));
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  if (!CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
  return EqualSid(sid, buffer) != FALSE;
}

// Whether an account the access list grants a right to write, add or remove entries is
// another than the user, SYSTEM and the Administrators. No access list at all lets everyone.
bool othersMayWriteBy(PACL dacl, PSID user) {
  if (dacl == nullptr) return true;
  constexpr DWORD kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                             WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kWriting) == 0) continue;
    PSID sid = &allowed->SidStart;
    if ((user != nullptr && EqualSid(sid, user)) || isWellKnown(sid, WinLocalSystemSid) ||
        isWellKnown(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    return true;
  }
  return false;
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

base::Result<PathFacts> RealFiles::inspect(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("lstat", path, ERROR_INVALID_NAME);
  PathFacts facts;
  DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return facts;
    return osError("lstat", path, code);
  }
  facts.exists = true;
  facts.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.regular = !facts.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // The security of the entry itself: a reparse point is opened, not what it points to.
  HANDLE handle = CreateFileW(wide->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return osError("lstat", path, GetLastError());
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(handle, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &descriptor);
  CloseHandle(handle);
  if (code != ERROR_SUCCESS) return osError("lstat", path, code);
  DWORD userCode = 0;
  std::optional<std::vector<std::uint64_t>> user = tokenUser(&userCode);
  PSID userSid = user ? sidOf(*user) : nullptr;
  facts.ownedByUser = owner != nullptr && ((userSid != nullptr && EqualSid(owner, userSid)) ||
                                           isWellKnown(owner, WinBuiltinAdministratorsSid));
  facts.othersMayWrite = othersMayWriteBy(dacl, userSid);
  LocalFree(descriptor);
  return facts;
}

base::Error RealFiles::makePrivate(const std::string& path) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("chmod", path, ERROR_INVALID_NAME);
  DWORD code = 0;
  std::optional<std::vector<std::uint64_t>> acl = privateAcl(&code);
  if (!acl) return osError("chmod", path, code);
  // Protected, so that nothing is inherited from the folder.
  DWORD set = SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, reinterpret_cast<PACL>(acl->data()), nullptr);
  if (set != ERROR_SUCCESS) return osError("chmod", path, set);
  return {};
}

base::Result<std::unique_ptr<File>> RealFiles::createPrivateTemp(const std::string& dir,
                                                                 std::string_view prefix,
                                                                 std::string_view suffix,
                                                                 std::string* path) {
  std::string base = asPrefix(dir);
  std::string pattern = base + std::string(prefix) + "*" + std::string(suffix);
  DWORD code = 0;
  std::optional<std::vector<std::uint64_t>> acl = privateAcl(&code);
  if (!acl) return osError("open", pattern, code);
  // The file is made with that access list, protected from what the folder passes on: no
  // other account can open it between its creation and the first write.
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl->data()), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return osError("open", pattern, GetLastError());
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = base;
    candidate += prefix;
    candidate += std::to_string(random_.uint32());
    candidate += suffix;
    std::optional<std::wstring> wide = nativePath(candidate);
    if (!wide) return osError("open", pattern, ERROR_INVALID_NAME);
    HANDLE handle = openHandle(*wide, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &code, &security);
    if (handle != INVALID_HANDLE_VALUE) {
      *path = candidate;
      return std::unique_ptr<File>(std::make_unique<WinFile>(handle, candidate));
    }
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
    return osError("open", pattern, code);
  }
  return base::Error("createtemp " + pattern + ": too many names in use");
}

namespace {

// A file's owner and access list, as the system keeps them, and the account the program runs
// as; the memory the system gave is freed with it.
struct FileSecurity {
  PSID owner = nullptr;
  PACL dacl = nullptr;  // none: everyone may do everything
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<std::uint64_t> user;  // a TOKEN_USER
  FileSecurity() = default;
  FileSecurity(const FileSecurity&) = delete;
  FileSecurity& operator=(const FileSecurity&) = delete;
  ~FileSecurity() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  PSID self() { return sidOf(user); }
};

// Reads what FileSecurity holds of the file at `path` (links followed). Fails with "stat PATH:
// " and the system's error.
base::Error readSecurity(const std::string& path, FileSecurity& security) {
  std::optional<std::wstring> wide = nativePath(path);
  if (!wide || path.empty()) return osError("stat", path, ERROR_INVALID_NAME);
  DWORD got = GetNamedSecurityInfoW(
      wide->c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, nullptr, &security.dacl, nullptr, &security.descriptor);
  if (got != ERROR_SUCCESS) return osError("stat", path, got);
  DWORD code = 0;
  std::optional<std::vector<std::uint64_t>> user = tokenUser(&code);
  if (!user) return osError("stat", path, code);
  security.user = std::move(*user);
  return {};
}

// Calls `each` with every entry of the access list that allows something of the file itself
// (not one that only folders pass on to what is made inside).
template <class Each>
void eachAllowed(PACL dacl, Each each) {
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    each(*static_cast<ACCESS_ALLOWED_ACE*>(entry));
  }
}

// The account as Windows names it ("BUILTIN\Users", "Everyone"), else its SID's text.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    std::wstring account = domainSize > 0 && *domain != L'\0' ? std::wstring(domain) + L"\\" + name
                                                              : std::wstring(name);
    return narrow(account);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

base::Result<Ownership> RealFiles::ownership(const std::string& path) {
  FileSecurity security;
  if (base::Error err = readSecurity(path, security)) return err;
  PSID self = security.self();
  auto trusted = [&](PSID sid) { return EqualSid(sid, self) || isSystemAccount(sid); };
  Ownership ownership;
  ownership.otherOwner = security.owner == nullptr || !trusted(security.owner);
  ownership.othersMayWrite = security.dacl == nullptr;
  eachAllowed(security.dacl, [&](ACCESS_ALLOWED_ACE& allowed) {
    PSID sid = &allowed.SidStart;
    if ((allowed.Mask & kWriteRights) != 0 && !trusted(sid) &&
        !IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      ownership.othersMayWrite = true;
    }
  });
  return ownership;
}

base::Result<std::optional<std::string>> RealFiles::othersWithAccess(const std::string& path) {
  FileSecurity security;
  if (base::Error err = readSecurity(path, security)) return err;
  PSID user = security.self();
  std::string others = security.dacl == nullptr ? "Everyone" : "";
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  eachAllowed(security.dacl, [&](ACCESS_ALLOWED_ACE& allowed) {
    ACCESS_MASK mask = allowed.Mask;
    MapGenericMask(&mask, &mapping);
    if ((mask & FILE_READ_DATA) == 0) return;
    PSID sid = &allowed.SidStart;
    if (EqualSid(sid, user) || isSystemAccount(sid)) return;
    std::string name = accountName(sid);
    if (others.find(name) == std::string::npos) others += (others.empty() ? "" : ", ") + name;
  });
  if (others.empty()) return std::optional<std::string>();
  return std::optional<std::string>(others);
}

std::optional<RemotePath> remotePath(std::string_view path) {
  if (std::optional<std::string> unc = base::uncFormWindows(path)) return RemotePath{*unc};
  // The drive of "C:\..." or "\\?\C:\...".
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  std::string_view local = path;
  if (local.size() >= 4 && separator(local[0]) && separator(local[1]) && local[2] == '?' &&
      separator(local[3])) {
    local.remove_prefix(4);
  }
  if (local.size() < 2 || local[1] != ':' ||
      !((local[0] >= 'A' && local[0] <= 'Z') || (local[0] >= 'a' && local[0] <= 'z'))) {
    return std::nullopt;
  }
  const wchar_t root[] = {static_cast<wchar_t>(local[0]), L':', L'\\', L'\0'};
  if (GetDriveTypeW(root) != DRIVE_REMOTE) return std::nullopt;
  RemotePath remote;
  const wchar_t drive[] = {static_cast<wchar_t>(local[0]), L':', L'\0'};
  std::wstring share(MAX_PATH, L'\0');
  DWORD size = static_cast<DWORD>(share.size());
  DWORD named = WNetGetConnectionW(drive, share.data(), &size);
  if (named == ERROR_MORE_DATA) {
    share.assign(size, L'\0');
    named = WNetGetConnectionW(drive, share.data(), &size);
  }
  if (named == NO_ERROR) {
    share.resize(share.find(L'\0'));
    remote.unc = narrow(share);
    for (char c : local.substr(2)) remote.unc += c == '/' ? '\\' : c;
  }
  return remote;
}

std::string privateFileAdvice(const std::string&) {
  return "let only your account, SYSTEM and Administrators read it";
}

bool isAbsPath(std::string_view p) { return base::isAbsPathWindows(p); }
std::string joinPath(std::string_view d, std::string_view n) { return base::joinPathWindows(d, n); }
std::string baseName(std::string_view p) { return base::baseNameWindows(p); }
std::string dirName(std::string_view p) { return base::dirNameWindows(p); }
bool isDeviceName(std::string_view p) { return base::isDeviceNameWindows(p); }

std::string foldedName(std::string_view path) {
  std::optional<std::wstring> wide = widenStrict(path);
  if (!wide) return std::string(path);
  // Each element without the dots and spaces that end it, which Windows drops.
  std::wstring trimmed;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= wide->size(); ++i) {
    if (i < wide->size() && (*wide)[i] != L'\\' && (*wide)[i] != L'/') continue;
    std::wstring element = wide->substr(start, i - start);
    while (!element.empty() && (element.back() == L'.' || element.back() == L' ') &&
           element != L"." && element != L"..") {
      element.pop_back();
    }
    trimmed += element;
    if (i < wide->size()) trimmed += L'\\';
    start = i + 1;
  }
  // Upper case as the file system compares names.
  std::wstring upper(trimmed.size(), L'\0');
  int made = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, trimmed.data(),
                           static_cast<int>(trimmed.size()), upper.data(),
                           static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (made <= 0) return std::string(path);
  upper.resize(static_cast<std::size_t>(made));
  return narrow(upper);
}
bool endsInDroppedChars(std::string_view p) { return base::endsInDotOrSpaceWindows(p); }
bool namesStream(std::string_view p) { return base::namesStreamWindows(p); }
char pathListSeparator() { return ';'; }

bool isWithin(std::string_view path, std::string_view folder) {
  const std::string p = foldedName(path);
  std::string f = foldedName(folder);
  // A drive's root keeps its separator: "C:\".
  while (f.size() > 1 && f.back() == '\\' && !(f.size() == 3 && f[1] == ':')) f.pop_back();
  if (!p.starts_with(f)) return false;
  return p.size() == f.size() || f.back() == '\\' || p[f.size()] == '\\';
}

}  // namespace platform
