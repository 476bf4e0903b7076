#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/streams.h"

namespace mcp {

inline constexpr std::size_t kInitialLineBuffer = 4096;
inline constexpr std::size_t kMaxLineBuffer = 1 << 20;  // 1 MiB
inline constexpr const char* kMaxLineText = "1 MB";     // kMaxLineBuffer as messages say it

// Lines of a byte stream, read through one buffer that starts at 4096 bytes and doubles,
// up to 1 MiB, only when a single line needs more.
class LineReader {
 public:
  explicit LineReader(platform::Reader& in);

  // The next line without its line feed and one carriage return before it, or nullopt at
  // the end of the input; the view holds until the next call. Fails with "MCP input exceeded
  // 1 MB or could not be read" for a line that does not fit in 1 MiB with its line feed, or
  // a failed read.
  base::Result<std::optional<std::string_view>> next();
  // Whether next() answers without reading: a whole line, or the end, is already held.
  bool holdsLine() const;

 private:
  platform::Reader& in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = kInitialLineBuffer;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes before this hold no line feed of the current line
  std::size_t end_ = 0;      // end of the bytes read
  bool atEnd_ = false;
};

}  // namespace mcp
