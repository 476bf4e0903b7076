/*
 * Computes a SHA-256 digest over data fed in pieces, using the system's CNG library. The
 * constructor creates the hash, update() feeds it and hexDigest() finishes it once. The first
 * failure is kept in the shared state, so callers can check error() at the end.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
  base::Error error;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
  void fail() {
    failed = true;
    error = base::Error(kSha256Failed);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The provider is opened once and stays open for the process.
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    // The result is kept even when this fails: every later Sha256 then starts out failed.
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      return BCRYPT_ALG_HANDLE(nullptr);
    }
    return handle;
  }();
  if (algorithm == nullptr ||
      BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) != 0) {
    state_->fail();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t n) {
  while (!state_->failed && n > 0) {
    // The length parameter is a 32-bit ULONG, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    ULONG piece = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    if (BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), piece, 0) !=
        0) {
      state_->fail();
    }
    data += piece;
    n -= piece;
  }
}

std::string Sha256::hexDigest() {
  unsigned char digest[32];
  if (state_->failed) return {};
  if (BCryptFinishHash(state_->hash, digest, sizeof digest, 0) != 0) {
    state_->fail();
    return {};
  }
  // Later updates are now ignored and a second call returns "", with error() left unset.
  state_->failed = true;  // spent
  return hexOf(digest, sizeof digest);
}

const base::Error& Sha256::error() const { return state_->error; }

}  // namespace platform
