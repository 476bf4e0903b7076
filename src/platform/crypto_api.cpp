/*
 * Fills a table of libcrypto's digest functions, either by looking up each name in the first
 * library of a list that has them all or, under TAGMEND_STATIC_CRYPTO, from the functions linked
 * into the program. Callers of cryptoAPI share one constant table.
 */
#include "platform/crypto_api.h"

#include "platform/shared_library.h"

namespace platform {
namespace {

constexpr EntryPoint<CryptoAPI> kCryptoEntryPoints[] = {
    {"EVP_MD_CTX_new", fillMember<&CryptoAPI::md_ctx_new>},
    {"EVP_MD_CTX_free", fillMember<&CryptoAPI::md_ctx_free>},
    {"EVP_sha256", fillMember<&CryptoAPI::sha256>},
    {"EVP_DigestInit_ex", fillMember<&CryptoAPI::digest_init>},
    {"EVP_DigestUpdate", fillMember<&CryptoAPI::digest_update>},
    {"EVP_DigestFinal_ex", fillMember<&CryptoAPI::digest_final>},
};

}  // namespace

base::Result<CryptoAPI> openCrypto(std::span<const char* const> names) {
  CryptoAPI api{};
  base::Result<const char*> name =
      openFirst(names, "cannot load libcrypto (install libssl3): ", [&](const SharedLibrary& lib) {
        return resolveEntryPoints<CryptoAPI>(lib, kCryptoEntryPoints, api);
      });
  if (!name) return name.error();
  return api;
}

base::Result<const CryptoAPI*> cryptoAPI() {
#ifdef TAGMEND_STATIC_CRYPTO
  static constexpr CryptoAPI kLinked{&EVP_MD_CTX_new,    &EVP_MD_CTX_free,  &EVP_sha256,
                                     &EVP_DigestInit_ex, &EVP_DigestUpdate, &EVP_DigestFinal_ex};
  return &kLinked;
#else
  // The result is computed once, even with several threads calling, and a failure is kept too:
  // later calls return the same error without trying again.
  static const base::Result<CryptoAPI> loaded = openCrypto(kCryptoLibraries);
  if (!loaded) return loaded.error();
  return &*loaded;
#endif
}

}  // namespace platform
