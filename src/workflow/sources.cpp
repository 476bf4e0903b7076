#include "workflow/sources.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "base/strings.h"
#include "platform/files.h"
#include "service/download.h"
#include "workflow/decision.h"

namespace workflow {
namespace {

using base::Error;

// The first bytes of an AppleDouble file, the metadata that macOS keeps as "._name".
constexpr char kAppleDoubleSignature[4] = {0x00, 0x05, 0x16, 0x07};

// Whether the file begins with the AppleDouble signature; one that cannot be read does not.
bool isAppleDouble(platform::Files& files, const std::string& path) {
  base::Result<std::unique_ptr<platform::File>> file = files.openRead(path);
  if (!file) return false;
  char head[sizeof kAppleDoubleSignature];
  std::size_t got = 0;
  while (got < sizeof head) {
    base::Result<std::size_t> n = (*file)->read(head + got, sizeof head - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  return got == sizeof head && std::memcmp(head, kAppleDoubleSignature, sizeof head) == 0;
}

// The name without its last extension, as outputName cuts it.
std::string stemOf(std::string_view name) {
  std::size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// What an output's name would have been made from: the stem before its suffix; nothing for a
// name that is no output's.
std::optional<std::string> outputStem(std::string_view name) {
  const std::string lower = base::toLowerASCII(name);
  for (std::string_view suffix :
       {std::string_view(kFixedSuffix), std::string_view(kReviewSuffix)}) {
    if (base::hasSuffix(lower, suffix))
      return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

class Walk {
 public:
  Walk(const platform::Context& ctx, const std::string& top, const SourceSearch& search,
       const std::function<bool(const SourceFile&)>& each)
      : files_(ctx.os().files), top_(top), search_(search), each_(each) {
    if (!search.outputDir.empty()) {
      base::Result<std::string> out = files_.absolutePath(search.outputDir);
      if (out) outputDir_ = *out;
    }
  }

  // The folder `rel` below the top (empty: the top itself). `entered`: its sources are taken;
  // otherwise they are only counted.
  Error folder(const std::string& rel, bool entered) {
    const std::string path = rel.empty() ? top_ : platform::joinPath(top_, rel);
    if (stopped_ || isOutputDir(path)) return {};
    base::Result<std::vector<platform::DirEntry>> entries = files_.listDir(path);
    if (!entries) return entries.error();
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    const bool outputsElsewhere = !search_.outputDir.empty();
    std::set<std::string> stems;
    if (!outputsElsewhere) {
      for (const platform::DirEntry& entry : *entries) {
        if (!entry.directory && !outputStem(entry.name)) stems.insert(stemOf(entry.name));
      }
    }
    std::vector<std::string> folders;
    for (const platform::DirEntry& entry : *entries) {
      if (entry.hidden) continue;
      if (entry.directory) {
        folders.push_back(entry.name);
        continue;
      }
      SourceFile::Kind kind = SourceFile::Kind::kSource;
      if (!isSourcePDF(entry.name, false, outputsElsewhere)) {
        // An output of a file beside it is no source; a name like an output's without one is
        // listed, so that no PDF goes unmentioned.
        std::optional<std::string> stem = outputStem(entry.name);
        if (!stem || outputsElsewhere || stems.count(*stem) > 0 ||
            service::isTempName(entry.name) ||
            !base::hasSuffix(base::toLowerASCII(entry.name), ".pdf")) {
          continue;
        }
        kind = SourceFile::Kind::kNamedLikeOutput;
      }
      const std::string name = rel.empty() ? entry.name : platform::joinPath(rel, entry.name);
      const std::string file = platform::joinPath(top_, name);
      // macOS leaves "._name" beside a file on shared drives: its metadata, never a PDF.
      if (entry.name.starts_with("._") && isAppleDouble(files_, file)) continue;
      if (!entered) {
        ++notEntered_;
        continue;
      }
      if (!stopped_ && !each_(SourceFile{file, name, kind, {}})) stopped_ = true;
      if (stopped_) return {};
    }
    for (const std::string& sub : folders) {
      const std::string name = rel.empty() ? sub : platform::joinPath(rel, sub);
      const bool enter = entered && search_.recursive;
      // A folder below that cannot be listed is one whose files no run can take: said so.
      if (Error err = folder(name, enter); err && enter && !stopped_) {
        if (!each_(SourceFile{platform::joinPath(top_, name), name, SourceFile::Kind::kUnlistable,
                              err})) {
          stopped_ = true;
        }
      }
      if (stopped_) return {};
    }
    return {};
  }

  std::size_t notEntered() const { return notEntered_; }

 private:
  bool isOutputDir(const std::string& path) {
    if (outputDir_.empty()) return false;
    base::Result<std::string> absolute = files_.absolutePath(path);
    return absolute && *absolute == outputDir_;
  }

  platform::Files& files_;
  const std::string top_;
  const SourceSearch& search_;
  const std::function<bool(const SourceFile&)>& each_;
  std::string outputDir_;
  std::size_t notEntered_ = 0;
  bool stopped_ = false;  // `each` asked for no more
};

}  // namespace

bool isSourcePDF(std::string_view name, bool directory, bool outputsElsewhere) {
  if (directory || service::isTempName(name)) return false;
  std::string lower = base::toLowerASCII(name);
  if (!base::hasSuffix(lower, ".pdf")) return false;
  return outputsElsewhere ||
         (!base::hasSuffix(lower, kFixedSuffix) && !base::hasSuffix(lower, kReviewSuffix));
}

Error eachSource(const platform::Context& ctx, const std::string& dir, const SourceSearch& search,
                 const std::function<bool(const SourceFile&)>& each, std::size_t* notEntered) {
  Walk walk(ctx, dir, search, each);
  if (Error err = walk.folder("", true)) return err;
  if (notEntered != nullptr) *notEntered = walk.notEntered();
  return {};
}

base::Result<Sources> findSources(const platform::Context& ctx, const std::string& dir,
                                  const SourceSearch& search) {
  Sources found;
  if (Error err = eachSource(
          ctx, dir, search,
          [&](const SourceFile& file) {
            found.files.push_back(file);
            return true;
          },
          &found.notEntered)) {
    return err;
  }
  return found;
}

}  // namespace workflow
