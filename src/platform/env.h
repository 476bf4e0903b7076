#pragma once

#include <optional>
#include <string>

namespace platform {

// Read access to environment variables, and to the folders the system keeps for the user.
class Env {
 public:
  // A folder of the user's that the system names.
  enum class Folder {
    kProfile,       // the home directory: %USERPROFILE%'s usual value
    kLocalAppData,  // the local application data: %LOCALAPPDATA%'s usual value
  };

  virtual ~Env() = default;
  // The variable's value, or nullopt when it is unset.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // The folder as the system itself names it, asked of the system rather than read from a
  // variable: on Windows its known folder (SHGetKnownFolderPath). Nothing on POSIX systems,
  // and when the system names none.
  virtual std::optional<std::string> userFolder(Folder folder) {
    (void)folder;
    return std::nullopt;
  }
};

class RealEnv : public Env {
 public:
  std::optional<std::string> get(const std::string& name) override;
  std::optional<std::string> userFolder(Folder folder) override;
};

// The variable that names the user's home directory: USERPROFILE on Windows, HOME elsewhere.
const char* homeVariable();

// The user's home directory: the value of homeVariable(), or on Windows, when USERPROFILE is
// unset or empty, the profile folder Windows names. Nothing when none is known.
std::optional<std::string> homeDirectory(Env& env);

// Where the program keeps what outlives a run: $XDG_STATE_HOME/tagmend, else
// $HOME/.local/state/tagmend; on Windows %LOCALAPPDATA%\tagmend, else, when LOCALAPPDATA names
// no absolute folder, the local application data folder Windows names. Nothing when none of
// them names an absolute directory. Nothing is made there.
std::optional<std::string> stateDirectory(Env& env);

// Why stateDirectory names nothing, as a user can act on it: "neither XDG_STATE_HOME nor
// HOME names an absolute directory"; on Windows "LOCALAPPDATA names no absolute folder and
// Windows names no local application data folder".
std::string noStateDirectory();

}  // namespace platform
