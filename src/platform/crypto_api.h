#pragma once

#include <openssl/evp.h>

#include <span>

#include "base/error.h"

namespace platform {

// The entry points of OpenSSL's libcrypto that the SHA-256 digest needs. The library is
// loaded when the first digest is made, so a run that hashes nothing (help, version, the
// tool server until a tool reads a file) never maps it.
struct CryptoAPI {
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
};

// The names libcrypto is loaded by: OpenSSL 3's, of Debian's package libssl3.
inline constexpr const char* kCryptoLibraries[] = {"libcrypto.so.3"};

// The entry points of the first of the named libraries that loads and has them all; the
// library stays mapped for the process. Fails with "cannot load libcrypto (install libssl3): "
// and each library's reason, separated by "; ": the loader's message, or "NAME lacks a
// function this program needs".
base::Result<CryptoAPI> openCrypto(std::span<const char* const> names);

// The library of kCryptoLibraries, loaded on first use and the same on every call; fails with
// openCrypto's message. A program built with libcrypto linked in (TAGMEND_STATIC_CRYPTO) calls
// its functions directly and never fails here.
base::Result<const CryptoAPI*> cryptoAPI();

}  // namespace platform
