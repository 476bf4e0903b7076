#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace platform {

// The system's store of secrets, where the API key can be kept for the user instead of in a
// file: on Windows the Credential Manager's generic credentials. Other systems have none here.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The store as a person names it: "Windows Credential Manager".
  virtual std::string name() const = 0;
  // The secret kept under `target`, nothing when none is kept there (or the store holds
  // nothing for this logon). Fails with the system's error.
  virtual base::Result<std::optional<std::string>> read(const std::string& target) = 0;
  // Keeps `secret` under `target` for the user, on this machine only (it does not roam with
  // the profile), replacing what was kept there. Fails with the system's error.
  virtual base::Error write(const std::string& target, const std::string& secret) = 0;
};

// The system's store: the Windows Credential Manager, with each secret as a generic credential
// whose password is the secret in UTF-16, as "cmdkey /generic:TARGET /user:NAME /pass" keeps
// one. Null on other systems.
std::unique_ptr<KeyStore> systemKeyStore();

}  // namespace platform
