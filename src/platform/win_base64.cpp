#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "platform/base64.h"

namespace platform {

std::string base64(std::string_view bytes) {
  constexpr DWORD kFlags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const DWORD size = static_cast<DWORD>(bytes.size());
  DWORD length = 0;
  if (bytes.empty() || !CryptBinaryToStringA(data, size, kFlags, nullptr, &length)) return {};
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(data, size, kFlags, text.data(), &length)) return {};
  text.resize(length);  // without the terminating zero, which the second call does not count
  return text;
}

}  // namespace platform
