/*
 * Reads environment variables and derives from them the home and per-user state directories,
 * reporting an absent or unusable value as nullopt rather than as an error.
 */
#include <cstdlib>

#include "platform/env.h"
#include "platform/files.h"

namespace platform {

std::optional<std::string> RealEnv::get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> RealEnv::userFolder(Folder) { return std::nullopt; }

const char* homeVariable() { return "HOME"; }

std::optional<std::string> homeDirectory(Env& env) {
  std::optional<std::string> home = env.get("HOME");
  // Set but empty counts the same as unset.
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> stateDirectory(Env& env) {
  // A relative XDG_STATE_HOME is invalid and ignored.
  std::optional<std::string> state = env.get("XDG_STATE_HOME");
  if (state && isAbsPath(*state)) return joinPath(*state, "tagmend");
  std::optional<std::string> home = env.get("HOME");
  // With no usable XDG_STATE_HOME, a HOME of /home/u gives /home/u/.local/state/tagmend. A
  // relative HOME is refused, as the result would change with the working directory.
  if (home && isAbsPath(*home)) return joinPath(*home, ".local/state/tagmend");
  return std::nullopt;
}

std::string noStateDirectory() {
  return "neither XDG_STATE_HOME nor HOME names an absolute directory";
}

}  // namespace platform
