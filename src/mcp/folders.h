#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/env.h"
#include "platform/files.h"

namespace mcp {

// The setting that names the folders the tools may touch.
inline constexpr const char* kFoldersVariable = "TAGMEND_MCP_FOLDERS";

// The folders whose files the tools may read and write: those TAGMEND_MCP_FOLDERS names,
// separated by the system's path-list separator (platform::pathListSeparator), and those the
// server is given as words after mcp-serve, which is how the bundle passes its setting. When
// none is named, the tools may touch any folder.
class Folders {
 public:
  Folders() = default;  // any folder

  // The folders named, empty entries of the list and empty words skipped. Fails with
  // "TAGMEND_MCP_FOLDERS must name absolute folders, separated by \":\"; got %q" (";" on Windows)
  // or "mcp-serve takes absolute folders; got %q" for a folder that is not absolute, or that
  // names a stream of a file (on Windows, a list separated by ":").
  static base::Result<Folders> from(platform::Env& env, const std::vector<std::string>& given);

  // Whether no folder is named.
  bool any() const { return named_.empty(); }

  // Nothing when no folder is named, or when `path` lies inside one of them, both resolved
  // (Files::finalPath: links, "..", and on Windows short names and letter case) and compared
  // as the system compares names (platform::isWithin); a path whose resolution fails, or that
  // names a stream of a file (platform::namesStream), lies inside none. Otherwise "%s must lie
  // inside one of the folders the tools may use (TAGMEND_MCP_FOLDERS, or the bundle's
  // setting): %s" with the argument's name and the folders as named, separated by ", ".
  base::Error check(platform::Files& files, const std::string& path,
                    std::string_view argument) const;

  // Whether a folder named lies on the share of `path` (platform::remotePath gave `remote`)
  // and holds it, compared by their UNC forms as text, before anything on the share is
  // opened; a path or folder on a drive whose share the system cannot name, by the text as
  // given. Only then do the tools reach a share, and check still has the last word.
  bool holdsShared(const platform::RemotePath& remote, std::string_view path) const;

 private:
  std::vector<std::string> named_;  // absolute, as named
};

}  // namespace mcp
