#include <openssl/evp.h>

#include "platform/base64.h"

namespace platform {

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, and the terminating zero the call writes.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

}  // namespace platform
