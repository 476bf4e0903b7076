#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// Room for n bytes, not zeroed, for a large buffer that is filled at once. Where the system
// offers it, a large one asks for huge pages: faulting in thousands of 4 KiB pages costs more
// than reading a file into them.
std::unique_ptr<char[]> largeBuffer(std::size_t n);

}  // namespace platform
