#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include "platform/key_store.h"
#include "platform/win_text.h"

namespace platform {
namespace {

// The user name a credential carries; the program reads only its password.
constexpr const wchar_t* kCredentialUser = L"api-key";

std::string failure(const char* call, DWORD code) {
  return std::string(call) + ": " + windowsErrorText(code);
}

class CredentialManager : public KeyStore {
 public:
  std::string name() const override { return "Windows Credential Manager"; }

  base::Result<std::optional<std::string>> read(const std::string& target) override {
    std::optional<std::wstring> wide = widenStrict(target);
    if (!wide) return std::optional<std::string>();
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(wide->c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      DWORD code = GetLastError();
      // A logon without a profile (some services) has no credentials at all.
      if (code == ERROR_NOT_FOUND || code == ERROR_NO_SUCH_LOGON_SESSION) {
        return std::optional<std::string>();
      }
      return base::Error(failure("CredReadW", code));
    }
    const BYTE* blob = credential->CredentialBlob;
    DWORD size = credential->CredentialBlobSize;
    // cmdkey and this program keep the password in UTF-16; other tools may keep its bytes.
    std::string secret =
        size % 2 == 0
            ? narrow(std::wstring(reinterpret_cast<const wchar_t*>(blob), size / sizeof(wchar_t)))
            : std::string(reinterpret_cast<const char*>(blob), size);
    SecureZeroMemory(credential->CredentialBlob, size);
    CredFree(credential);
    return std::optional<std::string>(std::move(secret));
  }

  base::Error write(const std::string& target, const std::string& secret) override {
    std::optional<std::wstring> wideTarget = widenStrict(target);
    std::optional<std::wstring> wideSecret = widenStrict(secret);
    if (!wideTarget || !wideSecret) return base::Error("the key is not UTF-8 text");
    std::wstring user = kCredentialUser;
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = wideTarget->data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(wideSecret->size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(wideSecret->data());
    // For this user on this machine: an enterprise credential would roam with the profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    BOOL written = CredWriteW(&credential, 0);
    DWORD code = written ? ERROR_SUCCESS : GetLastError();
    SecureZeroMemory(wideSecret->data(), wideSecret->size() * sizeof(wchar_t));
    if (!written) return base::Error(failure("CredWriteW", code));
    return {};
  }
};

}  // namespace

std::unique_ptr<KeyStore> systemKeyStore() { return std::make_unique<CredentialManager>(); }

}  // namespace platform
