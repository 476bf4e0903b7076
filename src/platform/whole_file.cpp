#include "platform/whole_file.h"

#include <memory>

#include "platform/sha256.h"

namespace platform {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

// The byte of a temporary file that its writer locks: far past any content, since a lock on
// Windows keeps other handles from the bytes it covers.
constexpr std::int64_t kHeldByte = std::int64_t{1} << 62;

// Whether `name` is `prefix`, the decimal number of a temporary name, and `suffix`.
bool isTemporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return number.size() <= 10 && number.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

base::Result<std::string> readToEnd(File& file, std::size_t limit) {
  std::string text;
  char buf[kPiece];
  while (text.size() <= limit) {
    base::Result<std::size_t> got = file.read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    text.append(buf, *got);
  }
  return text;
}

base::Result<Digest> digestFile(Files& files, const std::string& path) {
  base::Result<std::unique_ptr<File>> file = files.openRead(path);
  if (!file) return file.error();
  Sha256 hash;
  Digest digest;
  char buf[kPiece];
  for (;;) {
    base::Result<std::size_t> got = (*file)->read(buf, sizeof buf);
    if (!got) return got.error();
    if (*got == 0) break;
    hash.update(buf, *got);
    digest.size += static_cast<std::int64_t>(*got);
  }
  digest.sha256 = hash.hexDigest();
  return digest;
}

base::Error replaceWhole(Platform& os, const std::string& path, std::string_view bytes,
                         std::string_view prefix, std::string_view suffix) {
  Files& files = os.files;
  std::string temp;
  // A second interruption waits until the temporary file is guarded, so that it never stays.
  std::unique_ptr<Interruption::FileGuard> hold = os.interruption.holdRemoval();
  base::Result<std::unique_ptr<File>> file =
      files.createPrivateTemp(dirName(path), prefix, suffix, &temp);
  if (!file) return file.error();
  // Held until the rename, so that another run's removeAbandoned passes it by. A file system
  // without locks goes without.
  base::Result<std::unique_ptr<FileLock>> held = files.tryLock(temp, kHeldByte, false);
  // The temporary file goes on every way out but the rename, and with a run that ends at an
  // interruption.
  struct Removal {
    Files& files;
    const std::string& path;
    bool kept = false;
    ~Removal() {
      if (!kept) (void)files.remove(path);
    }
  } removal{files, temp};
  std::unique_ptr<Interruption::FileGuard> guard = os.interruption.guard(temp);
  hold.reset();
  if (base::Error err = (*file)->write(bytes.data(), bytes.size())) return err;
  if (base::Error err = (*file)->sync()) return err;
  if (base::Error err = (*file)->close()) return err;
  if (base::Error err = files.replace(temp, path)) return err;
  removal.kept = true;
  return {};
}

void removeAbandoned(Platform& os, const std::string& path, std::string_view prefix,
                     std::string_view suffix) {
  Files& files = os.files;
  const std::string dir = dirName(path);
  base::Result<std::vector<DirEntry>> entries = files.listDir(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    if (entry.directory || !isTemporaryName(entry.name, prefix, suffix)) continue;
    const std::string temp = joinPath(dir, entry.name);
    // A writer that still runs holds its file's lock.
    base::Result<std::unique_ptr<FileLock>> lock = files.tryLock(temp, kHeldByte, false);
    if (!lock || !*lock) continue;
    (void)files.remove(temp);
  }
}

}  // namespace platform
