#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// The reason a digest failed in the library itself.
inline constexpr const char* kSha256Failed = "the library failed";

// The SHA-256 digest of bytes given in pieces, computed by the system's cryptography library:
// OpenSSL's libcrypto, loaded with the first digest (crypto_api.h), or CNG (bcrypt.dll) on
// Windows.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t n);
  // The digest of every byte given, as 64 lower-case hexadecimal digits; empty when the
  // library failed. Nothing may be added afterwards.
  std::string hexDigest();
  // Why hexDigest returned empty: the library could not be loaded (cryptoAPI's message), or
  // kSha256Failed; no error before a failure.
  const base::Error& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two lower-case hexadecimal digits per byte.
inline std::string hexOf(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace platform
