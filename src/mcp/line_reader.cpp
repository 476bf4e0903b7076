/*
 * Cuts a byte stream into lines within one reused buffer, handing out views of it rather than
 * copies. Bytes from start_ to end_ are not yet handed out; scanned_ moves between them, so a long
 * line is not searched from its start again after each read.
 */
#include "mcp/line_reader.h"

#include <cstring>
#include <string>

namespace mcp {
namespace {

base::Error inputError() {
  return base::Error(std::string("MCP input exceeded ") + kMaxLineText + " or could not be read");
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(platform::Reader& in)
    : in_(in), buffer_(std::make_unique<char[]>(kInitialLineBuffer)) {}

bool LineReader::holdsLine() const {
  return atEnd_ || std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_) != nullptr;
}

base::Result<std::optional<std::string_view>> LineReader::next() {
  for (;;) {
    const void* lf = std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_);
    if (lf != nullptr) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get());
      std::string_view line(buffer_.get() + start_, at - start_);
      start_ = scanned_ = at + 1;
      return std::optional<std::string_view>(withoutCR(line));
    }
    scanned_ = end_;
    if (atEnd_) {
      // Input that ends in a line feed gives no extra empty line, and calls after the end come
      // here again.
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(buffer_.get() + start_, end_ - start_);
      start_ = scanned_ = end_;
      return std::optional<std::string_view>(withoutCR(line));
    }
    // With 4096 bytes held and start_ at 4000, the last 96 move to the front; with start_ at 0,
    // the buffer doubles to 8192. Either way the read below has room, so its 0 can only mean the
    // end.
    if (end_ == capacity_) {
      if (start_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      } else if (capacity_ < kMaxLineBuffer) {
        auto larger = std::make_unique<char[]>(capacity_ * 2);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ *= 2;
      } else {
        return inputError();
      }
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    base::Result<std::size_t> got = in_.read(buffer_.get() + end_, capacity_ - end_);
    if (!got) return inputError();
    if (*got == 0) {
      // The next pass hands out a last line that lacks a line feed.
      atEnd_ = true;
    } else {
      end_ += *got;
    }
  }
}

}  // namespace mcp
