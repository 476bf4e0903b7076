#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/context.h"

// The source PDFs a batch finds in a folder, or in its whole tree.
namespace workflow {

// Whether a directory entry is a source PDF to fix: not a directory, named *.pdf in any
// letter case, and neither an earlier output (*_fixed.pdf, *_needs-review.pdf) nor a
// download's temporary file (.tagmend-NNN.pdf). With `outputsElsewhere`, the outputs go to a
// folder of their own, so names like theirs are sources too.
bool isSourcePDF(std::string_view name, bool directory, bool outputsElsewhere = false);

// How a batch looks for its sources.
struct SourceSearch {
  bool recursive = false;  // every folder below, not only the one given
  // Where the outputs go, when not beside their sources: every PDF is then a source, and that
  // folder is never entered, should it lie in the tree.
  std::string outputDir;
};

// One source PDF of a batch.
struct SourceFile {
  enum class Kind {
    kSource,           // a PDF to fix
    kNamedLikeOutput,  // named as an output is, with no source of its own beside it
    kUnlistable,       // a folder below that could not be listed (error)
  };
  std::string path;  // the folder given joined with `name`
  std::string name;  // its path below that folder, as the records name it
  Kind kind = Kind::kSource;
  base::Error error;  // kUnlistable: the listing's
};

// What a batch found.
struct Sources {
  std::vector<SourceFile> files;  // in the order a run takes them
  // Without `recursive`: the PDFs in folders below, which are not entered.
  std::size_t notEntered = 0;
};

// The source PDFs of `dir` (and, when recursive, of every folder below it) in the order a run
// takes them: by path in byte order, a folder's files before its subfolders. Links to folders
// are not followed; links to files are taken like the files. Entries the user's own listings
// leave out (DirEntry::hidden), AppleDouble files ("._*" beginning with the AppleDouble
// signature, of which only 4 bytes are read) and a download's temporary files are no
// sources. A file named like an output (*_fixed.pdf, *_needs-review.pdf) is an output but
// when no file beside it has the name its source would have: then it is listed as
// kNamedLikeOutput, and a folder below that cannot be listed as kUnlistable. Fails with the
// listing's error of `dir`; finding nothing is no failure.
base::Result<Sources> findSources(const platform::Context& ctx, const std::string& dir,
                                  const SourceSearch& search = {});

// Hands `each` the files findSources finds, in the same order, as each folder's listing is
// read, until it returns false: a tree is never held whole. Without `recursive`, counts the
// PDFs in folders below in *notEntered (when given) once the walk has ended. Fails as
// findSources does, before anything was handed.
base::Error eachSource(const platform::Context& ctx, const std::string& dir,
                       const SourceSearch& search,
                       const std::function<bool(const SourceFile&)>& each,
                       std::size_t* notEntered = nullptr);

}  // namespace workflow
