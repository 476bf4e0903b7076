/*
 * Copies held data out piece by piece from an advancing position, returning 0 once it is used up.
 */
#include "platform/streams.h"

#include <algorithm>
#include <cstring>

namespace platform {

base::Result<std::size_t> StringReader::read(char* buf, std::size_t n) {
  std::size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

}  // namespace platform
