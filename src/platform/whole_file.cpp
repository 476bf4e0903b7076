#include "platform/whole_file.h"

#include <memory>

#include "platform/sha256.h"

namespace platform {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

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
  base::Result<std::unique_ptr<File>> file = files.createTemp(dirName(path), prefix, suffix, &temp);
  if (!file) return file.error();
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
  if (base::Error err = files.makePrivate(temp)) return err;
  if (base::Error err = (*file)->write(bytes.data(), bytes.size())) return err;
  if (base::Error err = (*file)->sync()) return err;
  if (base::Error err = (*file)->close()) return err;
  if (base::Error err = files.replace(temp, path)) return err;
  removal.kept = true;
  return {};
}

}  // namespace platform
