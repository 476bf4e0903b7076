/*
 * Supplies no key store: systemKeyStore hands its caller a null pointer.
 */
#include "platform/key_store.h"

namespace platform {

std::unique_ptr<KeyStore> systemKeyStore() { return nullptr; }

}  // namespace platform
