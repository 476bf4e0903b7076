#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/error.h"
#include "platform/context.h"
#include "service/records.h"

namespace service {

inline constexpr std::int64_t kMaxArtifactBytes = 100 * 1024 * 1024;
inline constexpr const char* kMaxArtifactText = "100 MB";  // as messages say it

// The name of a download's temporary file: the prefix, a random number, the suffix.
inline constexpr const char* kTempPrefix = ".tagmend-";
inline constexpr const char* kTempSuffix = ".pdf";

// Whether a file name is one of a download's temporary files, as a run cut short by a hard
// kill leaves them.
bool isTempName(std::string_view name);

// Proves, keeping nothing, that downloadPDF could publish at outputPath now: nothing has
// that name and its directory takes a new file. Fails with the file system's error.
base::Error checkOutputPath(const platform::Context& ctx, const std::string& outputPath);

// Proves, keeping nothing, that the directory of outputPath takes a new file now, whether or
// not outputPath exists. Fails with the file system's error.
base::Error checkOutputFolder(const platform::Context& ctx, const std::string& outputPath);

// A PDF announces itself with "%PDF-" within its first kPDFHeaderWindow bytes.
inline constexpr std::size_t kPDFHeaderWindow = 1024;
bool looksLikePDF(std::string_view firstBytes);

// A whole PDF ends with "%%EOF" within its last kPDFEndWindow bytes, where readers look for it
// (after trailing white space); an artifact cut short does not.
inline constexpr std::size_t kPDFEndWindow = 1024;
bool endsLikePDF(std::string_view lastBytes);

// What a download wrote: the size and SHA-256 of the file's bytes.
struct Written {
  std::int64_t size = 0;
  std::string sha256;  // empty when the digest could not be made
};

// How a download publishes what it fetched.
struct DownloadOptions {
  // Told the size and SHA-256 of the bytes written, which are then hashed as they come.
  Written* written = nullptr;
  // The output exists, and is replaced in one step if it still holds exactly these bytes.
  std::optional<Written> replacing;
  // The file gets the permissions the user's file-creation mask gives rather than 0600: a
  // copy to publish.
  bool shared = false;
};

// Writes the job's PDF artifact to a new file at outputPath (0600, never overwriting),
// through a temporary ".tagmend-*.pdf" beside it that is always removed: the finished file is
// flushed to disk and then takes the output's name in one step (Files::moveNoReplace), so
// that no kill or power cut leaves a partial file under that name. An artifact over
// kMaxArtifactBytes is refused, and so is one that is empty, does not look like a PDF
// (looksLikePDF) or does not end like a whole one (endsLikePDF). Reports the bytes received to the
// context's progress, with the declared length as their total when there is one. Fails with
// "invalid job ID", a transport failure, "download HTTP %d: %s", "download exceeds 100 MB safety
// limit", "download is not a PDF: ...", "download is not a complete PDF: no %%EOF in its last
// 1024 bytes", "OUTPUT changed since it was written; not replaced" (replacing) or the file
// system's error.
base::Error downloadPDF(const platform::Context& ctx, const base::Config& config,
                        const std::string& jobID, const std::string& outputPath,
                        const DownloadOptions& options = {});

}  // namespace service
