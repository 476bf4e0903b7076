#pragma once

#include <optional>
#include <string>

namespace platform {

// Read access to environment variables.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it is unset.
  virtual std::optional<std::string> get(const std::string& name) = 0;
};

class RealEnv : public Env {
 public:
  std::optional<std::string> get(const std::string& name) override;
};

// The variable that names the user's home directory: USERPROFILE on Windows, HOME elsewhere.
const char* homeVariable();

// Where the program keeps what outlives a run: $XDG_STATE_HOME/tagmend, else
// $HOME/.local/state/tagmend; on Windows %LOCALAPPDATA%\tagmend. Nothing when the variables
// name no absolute directory. Nothing is made there.
std::optional<std::string> stateDirectory(Env& env);

}  // namespace platform
