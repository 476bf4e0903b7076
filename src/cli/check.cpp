/*
 * Examines the operands in two passes: the first stats each one and remembers which are folders,
 * the second reads files and prints a record for each through one ArrayPrinter. A file that cannot
 * be read becomes a record and the run goes on, whereas a failed folder search or a failed print
 * ends it. Unreadable files therefore do not make the command fail.
 */
#include "cli/check.h"

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/output.h"
#include "pdf/facts.h"
#include "platform/files.h"
#include "workflow/sources.h"

namespace cli {
namespace {

using base::Error;
using base::Value;

// The record of one file: its path, then its facts, or what kept it from being read.
Value fileRecord(const platform::Context& ctx, const std::string& path) {
  Value record = Value::object();
  record["path"] = path;
  // Completes the record begun above with the failure and returns a copy, so each early exit still
  // carries the path.
  auto unread = [&](const Error& err) {
    record["readable"] = false;
    record["error"] = err.message();
    return record;
  };
  base::Result<std::unique_ptr<platform::File>> file = ctx.os().files.openRead(path);
  if (!file) return unread(file.error());
  base::Result<platform::FileInfo> info = (*file)->stat();
  if (!info) return unread(info.error());
  if (!info->regular) return unread(Error(path + " is not a regular file"));
  base::Result<pdf::Facts> facts = pdf::readFacts(**file, platform::baseName(path));
  if (!facts) return unread(facts.error());
  const Value members = pdf::toValue(*facts);
  for (auto it = members.begin(); it != members.end(); ++it) record[it.key()] = it.value();
  return record;
}

}  // namespace

Error checkFiles(const Invocation& run) {
  platform::Files& files = run.ctx.os().files;
  // The first word is the command itself; words must hold at least that one.
  const std::vector<std::string> operands(run.words.begin() + 1, run.words.end());
  std::vector<bool> folders;
  for (const std::string& operand : operands) {
    // Checking all operands before the printer exists means a missing last one fails the command
    // with no partial array written.
    base::Result<platform::FileInfo> info = files.stat(operand);
    if (!info) return info.error();
    folders.push_back(info->directory);
  }
  // One failure line rather than an error in every record.
  if (Error err = pdf::loadReader()) return err;

  ArrayPrinter printer(run.out, run.config);
  std::size_t notEntered = 0;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (!folders[i]) {
      if (Error err = printer.add(fileRecord(run.ctx, operands[i]))) return err;
      continue;
    }
    workflow::SourceSearch search;
    search.recursive = run.flags.recursive;
    base::Result<workflow::Sources> found = workflow::findSources(run.ctx, operands[i], search);
    // The array is closed before leaving, so the records already printed are properly ended; the
    // search error is the one returned, whatever finish reports.
    if (!found) {
      (void)printer.finish();
      return found.error();
    }
    notEntered += found->notEntered;
    for (const workflow::SourceFile& source : found->files) {
      Value record;
      // Such an entry already carries its error and is not opened; its record has the same members
      // as that of an unreadable file.
      if (source.kind == workflow::SourceFile::Kind::kUnlistable) {
        record = Value::object();
        record["path"] = source.path;
        record["readable"] = false;
        record["error"] = source.error.message();
      } else {
        record = fileRecord(run.ctx, source.path);
      }
      if (Error err = printer.add(record)) return err;
    }
  }
  if (Error err = printer.finish()) return err;
  // Written to the error stream after the array is finished, so the JSON output stays unmixed. One
  // skipped PDF reads "1 PDF ... was", three read "3 PDFs ... were"; the result is still success.
  if (notEntered > 0) {
    (void)run.err.write(failureLine(Error(base::countOf(notEntered, "PDF") + " in folders below " +
                                          (notEntered == 1 ? "was" : "were") +
                                          " not read; tagmend check --recursive includes them")));
  }
  return {};
}

}  // namespace cli
