/*
 * Backs the platform's reader and writer interfaces with strings, so that a loop can be given
 * fixed input and its output inspected.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/streams.h"

namespace testsupport {

// Streams in memory, for the front ends' loops.
class StringReader : public platform::Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. With 5 bytes left and n at 8,
    // take is 5; afterwards each read returns 0.
    std::size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class StringWriter : public platform::Writer {
 public:
  base::Error write(std::string_view data) override {
    text_.append(data);
    ++writes_;
    return {};
  }
  const std::string& text() const { return text_; }
  int writes() const { return writes_; }

 private:
  std::string text_;
  int writes_ = 0;
};

}  // namespace testsupport
