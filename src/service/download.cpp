#include "service/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/redact.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/whole_file.h"
#include "service/jobs.h"
#include "service/request.h"

namespace service {
namespace {

using base::Error;

constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr std::size_t kMaxErrorText = 1 << 20;

// A file of this download's own: removed when it goes out of scope, and should the process
// be interrupted before then.
class OwnedFile {
 public:
  OwnedFile(platform::Platform& os, std::string path)
      : files_(os.files), path_(std::move(path)), onInterrupt_(os.interruption.guard(path_)) {}
  ~OwnedFile() { (void)files_.remove(path_); }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

 private:
  platform::Files& files_;
  std::string path_;
  std::unique_ptr<platform::Interruption::FileGuard> onInterrupt_;
};

// Copies from `read` into `out` until the source ends or more than `limit` bytes went
// through; *copied counts them.
template <class Read>
Error copyAtMost(Read read, platform::File& out, std::uint64_t limit, std::uint64_t* copied) {
  std::vector<char> buf(kCopyBuffer);
  while (*copied <= limit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit + 1 - *copied));
    base::Result<std::size_t> got = read(buf.data(), want);
    if (!got) return got.error();
    if (*got == 0) return {};
    if (Error err = out.write(buf.data(), *got)) return err;
    *copied += *got;
  }
  return {};
}

Error fetchPDF(const platform::Context& ctx, const base::Config& config, const std::string& jobID,
               const std::string& outputPath, const DownloadOptions& options) {
  Written* written = options.written;
  constexpr std::int64_t maxBytes = kMaxArtifactBytes;
  base::Result<std::string> path = jobPath(jobID);
  if (!path) return path.error();
  // Declared first, so the body closes after the temporary file is gone.
  bool redirected = false;
  base::Result<platform::HttpResponse> response =
      sendRequest(ctx, config, "GET", *path + "/pdf", std::nullopt, "", nullptr, &redirected);
  if (!response) return response.error();
  platform::HttpBody& body = *response->body;

  if (response->status != 200) {
    std::string text;
    (void)readAtMost(body, kMaxErrorText, text);  // what was read before a failure still shows
    base::Facts facts;
    facts.httpStatus = response->status;
    facts.redirected = redirected;
    if (std::string refused = redirectedRefusal(response->status, redirected); !refused.empty()) {
      return Error(std::move(refused), facts);
    }
    return Error("download HTTP " + std::to_string(response->status) + ": " +
                     base::redact(text, config.APIKey),
                 facts);
  }
  const Error tooLarge(std::string("download exceeds ") + kMaxArtifactText + " safety limit");
  if (response->contentLength && *response->contentLength > maxBytes) return tooLarge;

  platform::Files& files = ctx.os().files;
  std::string tempPath;
  std::unique_ptr<platform::Interruption::FileGuard> hold = ctx.os().interruption.holdRemoval();
  base::Result<std::unique_ptr<platform::File>> temp =
      files.createTemp(platform::dirName(outputPath), kTempPrefix, kTempSuffix, &tempPath);
  if (!temp) return temp.error();
  OwnedFile ownedTemp(ctx.os(), tempPath);
  hold.reset();

  std::uint64_t copied = 0;
  std::string head;  // the first bytes, to tell a PDF from an error page
  std::string tail;  // the last bytes so far, to tell a whole PDF from a cut one
  platform::Progress* progress = ctx.progress();
  std::optional<platform::Sha256> hash;
  if (written != nullptr) hash.emplace();
  std::int64_t received = 0;
  if (progress != nullptr) progress->transferred(0, response->contentLength);
  Error copyErr = copyAtMost(
      [&](char* buf, std::size_t n) {
        base::Result<std::size_t> got = body.read(buf, n);
        if (got && head.size() < kPDFHeaderWindow) {
          head.append(buf, std::min(*got, kPDFHeaderWindow - head.size()));
        }
        if (got && *got > 0 && hash) hash->update(buf, *got);
        if (got && *got > 0) {
          tail.append(buf + *got - std::min(*got, kPDFEndWindow), std::min(*got, kPDFEndWindow));
          if (tail.size() > 2 * kPDFEndWindow) tail.erase(0, tail.size() - kPDFEndWindow);
        }
        if (got && *got > 0 && progress != nullptr) {
          received += static_cast<std::int64_t>(*got);
          progress->transferred(received, response->contentLength);
        }
        return got;
      },
      **temp, static_cast<std::uint64_t>(maxBytes), &copied);
  // On the disk before it can take the output's name: a power cut never leaves an empty or
  // partial file under that name.
  if (!copyErr && copied <= static_cast<std::uint64_t>(maxBytes)) copyErr = (*temp)->sync();
  Error closeErr = (*temp)->close();
  if (copyErr) return copyErr;
  if (closeErr) return closeErr;
  if (copied > static_cast<std::uint64_t>(maxBytes)) return tooLarge;
  // Without a declared length, the total is known only now.
  if (progress != nullptr && !response->contentLength) progress->transferred(received, received);
  // A login page or an error record sent with status 200 is no artifact to publish.
  if (copied == 0) return Error("download is not a PDF: the service sent an empty artifact");
  if (!looksLikePDF(head)) {
    return Error("download is not a PDF: no %PDF- header in its first 1024 bytes");
  }
  // A reply cut short where its framing cannot tell (a connection closed early) ends without
  // the end of a PDF.
  if (!endsLikePDF(tail)) {
    return Error("download is not a complete PDF: no %%EOF in its last 1024 bytes");
  }

  // The finished file takes the output's name in one step, so no partial output can ever
  // appear under it.
  if (options.shared) {
    if (Error err = files.makeShared(tempPath)) return err;
  }
  if (options.replacing) {
    // The output is replaced only while it holds what was written there: a file a person
    // changed since is never lost.
    base::Result<platform::Digest> now = platform::digestFile(files, outputPath);
    if (!now || now->size != options.replacing->size || now->sha256.empty() ||
        now->sha256 != options.replacing->sha256) {
      return Error(outputPath + " changed since it was written; not replaced");
    }
    if (Error err = files.replace(tempPath, outputPath)) return err;
  } else if (Error err = files.moveNoReplace(tempPath, outputPath)) {
    return err;
  }
  if (written != nullptr) {
    written->size = static_cast<std::int64_t>(copied);
    written->sha256 = hash->hexDigest();
  }
  return {};
}

}  // namespace

base::Error downloadPDF(const platform::Context& ctx, const base::Config& config,
                        const std::string& jobID, const std::string& outputPath,
                        const DownloadOptions& options) {
  return noteInterruption(ctx, fetchPDF(ctx, config, jobID, outputPath, options));
}

base::Error checkOutputPath(const platform::Context& ctx, const std::string& outputPath) {
  if (Error err = ctx.os().files.checkNewName(outputPath)) return err;
  return checkOutputFolder(ctx, outputPath);
}

base::Error checkOutputFolder(const platform::Context& ctx, const std::string& outputPath) {
  platform::Files& files = ctx.os().files;
  std::string tempPath;
  std::unique_ptr<platform::Interruption::FileGuard> hold = ctx.os().interruption.holdRemoval();
  base::Result<std::unique_ptr<platform::File>> temp =
      files.createTemp(platform::dirName(outputPath), kTempPrefix, kTempSuffix, &tempPath);
  if (!temp) return temp.error();
  OwnedFile probe(ctx.os(), tempPath);
  hold.reset();
  return (*temp)->close();
}

bool isTempName(std::string_view name) {
  const std::string_view prefix = kTempPrefix, suffix = kTempSuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      !base::hasSuffix(name, suffix)) {
    return false;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool looksLikePDF(std::string_view firstBytes) {
  return firstBytes.substr(0, kPDFHeaderWindow).find("%PDF-") != std::string_view::npos;
}

bool endsLikePDF(std::string_view lastBytes) {
  if (lastBytes.size() > kPDFEndWindow) lastBytes.remove_prefix(lastBytes.size() - kPDFEndWindow);
  return lastBytes.find("%%EOF") != std::string_view::npos;
}

}  // namespace service
