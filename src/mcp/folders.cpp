#include "mcp/folders.h"

#include <algorithm>

#include "base/strings.h"

namespace mcp {

base::Result<Folders> Folders::from(platform::Env& env, const std::vector<std::string>& given) {
  Folders folders;
  const char separator = platform::pathListSeparator();
  if (std::optional<std::string> list = env.get(kFoldersVariable)) {
    for (std::size_t at = 0; at <= list->size();) {
      std::size_t end = std::min(list->find(separator, at), list->size());
      std::string folder = list->substr(at, end - at);
      at = end + 1;
      if (folder.empty()) continue;
      // A relative folder would be taken from wherever the host starts the server; one with a
      // stream's colon is a list separated the other system's way.
      if (!platform::isAbsPath(folder) || platform::namesStream(folder)) {
        return base::Error(std::string(kFoldersVariable) +
                           " must name absolute folders, separated by \"" +
                           std::string(1, separator) + "\"; got " + base::quoted(*list));
      }
      folders.named_.push_back(std::move(folder));
    }
  }
  // A host may pass an empty word for a setting left empty.
  for (const std::string& folder : given) {
    if (folder.empty()) continue;
    if (!platform::isAbsPath(folder) || platform::namesStream(folder)) {
      return base::Error("mcp-serve takes absolute folders; got " + base::quoted(folder));
    }
    folders.named_.push_back(folder);
  }
  return folders;
}

base::Error Folders::check(platform::Files& files, const std::string& path,
                           std::string_view argument) const {
  if (named_.empty()) return {};
  // Both sides are resolved at every call: a folder made, moved or linked since the server
  // started counts as it is now.
  base::Result<std::string> resolved = files.finalPath(path);
  if (resolved && !platform::namesStream(path)) {
    for (const std::string& folder : named_) {
      base::Result<std::string> inside = files.finalPath(folder);
      if (inside && platform::isWithin(*resolved, *inside)) return {};
    }
  }
  std::string list;
  for (const std::string& folder : named_) list += (list.empty() ? "" : ", ") + folder;
  return base::Error(std::string(argument) +
                     " must lie inside one of the folders the tools may use (" + kFoldersVariable +
                     ", or the bundle's setting): " + list);
}

namespace {

// A path on a share as one text whichever way it was written: its UNC form, or the path as
// given where the system cannot name the share behind its drive, with backslashes only.
std::string sharedForm(const platform::RemotePath& remote, std::string_view path) {
  std::string form = remote.unc.empty() ? std::string(path) : remote.unc;
  std::replace(form.begin(), form.end(), '/', '\\');
  return form;
}

}  // namespace

bool Folders::holdsShared(const platform::RemotePath& remote, std::string_view path) const {
  const std::string form = sharedForm(remote, path);
  for (const std::string& folder : named_) {
    std::optional<platform::RemotePath> share = platform::remotePath(folder);
    if (share && platform::isWithin(form, sharedForm(*share, folder))) return true;
  }
  return false;
}

}  // namespace mcp
