/*
 * Computes a SHA-256 digest through libcrypto's EVP functions, called by way of the pointer table
 * from cryptoAPI. The constructor sets up a context, update feeds it and hexDigest finishes it.
 * The first failure latches in State, after which update does nothing and hexDigest returns an
 * empty string.
 */
#include "platform/crypto_api.h"
#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
  const CryptoAPI* api = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  base::Error error;
  ~State() {
    // A context is created only after api is set, so api is not null here.
    if (ctx != nullptr) api->md_ctx_free(ctx);
  }
  void fail() {
    failed = true;
    error = base::Error(kSha256Failed);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  base::Result<const CryptoAPI*> api = cryptoAPI();
  if (!api) {
    state_->failed = true;
    state_->error = api.error();
    return;
  }
  state_->api = *api;
  state_->ctx = state_->api->md_ctx_new();
  if (state_->ctx == nullptr ||
      state_->api->digest_init(state_->ctx, state_->api->sha256(), nullptr) != 1) {
    state_->fail();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const char* data, std::size_t n) {
  if (state_->failed || n == 0) return;
  if (state_->api->digest_update(state_->ctx, data, n) != 1) state_->fail();
}

std::string Sha256::hexDigest() {
  if (state_->failed) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (state_->api->digest_final(state_->ctx, digest, &size) != 1 || size != 32) {
    state_->fail();
    return {};
  }
  // Later calls do nothing, although error stays unset after this success.
  state_->failed = true;  // spent
  return hexOf(digest, size);
}

const base::Error& Sha256::error() const { return state_->error; }

}  // namespace platform
