/*
 * Computes a SHA-256 digest through OpenSSL's EVP calls: construction starts the context, update()
 * feeds it and hexDigest() finishes it. A failed step sets a flag, after which updates do nothing
 * and the digest is empty.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->failed =
      state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t n) {
  if (state_->failed || n == 0) return;
  if (EVP_DigestUpdate(state_->ctx, data, n) != 1) state_->failed = true;
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx, digest, &size) != 1 || size != 32) {
    state_->failed = true;
    return {};
  }
  // A second hexDigest() returns empty instead of finishing the context again.
  state_->failed = true;  // spent
  return hexOf(digest, size);
}

}  // namespace platform
