#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/context.h"
#include "platform/files.h"

// Whole files: read to their end, and written anew in one step.
namespace platform {

// What an open file holds from its current position to its end, read in pieces. Reading
// stops once more than `limit` bytes are in hand, so a text longer than `limit` tells the
// caller the file is too large without holding all of it. Fails with the file's read error.
base::Result<std::string> readToEnd(File& file,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// The size and SHA-256 of a file's bytes.
struct Digest {
  std::int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits; empty when the library failed
};

// Reads the file at `path` through and hashes it, in pieces. Fails with the file system's
// error.
base::Result<Digest> digestFile(Files& files, const std::string& path);

// Gives `path` the content `bytes` in one step: they are written to a new temporary file
// beside it (`prefix`, a random number, `suffix`) that only the user may open from its
// creation on (Files::createPrivateTemp), flushed to the disk, and renamed over `path`, so
// that `path` holds its old content or the new one in whole, even after a kill or a power cut.
// The temporary file is removed on every way out, an interruption that ends the process
// included, and is locked while it lives (removeAbandoned leaves it alone). Only a kill can
// leave it behind. Fails with the file system's error.
base::Error replaceWhole(Platform& os, const std::string& path, std::string_view bytes,
                         std::string_view prefix, std::string_view suffix);

// Removes the temporary files that a replaceWhole beside `path` with that prefix and suffix
// left when a kill stopped it: the files in its folder named `prefix`, decimal digits and
// `suffix` that no running replaceWhole holds. What cannot be listed, locked or removed stays.
void removeAbandoned(Platform& os, const std::string& path, std::string_view prefix,
                     std::string_view suffix);

}  // namespace platform
