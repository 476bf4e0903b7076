#pragma once

#include <string>
#include <string_view>

namespace platform {

// The bytes in Base64 (RFC 4648: the standard alphabet, "=" padding, no line breaks), encoded
// by the system's cryptography library: OpenSSL's libcrypto, or crypt32.dll on Windows.
std::string base64(std::string_view bytes);

}  // namespace platform
