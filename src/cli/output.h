#pragma once

#include <cstddef>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/streams.h"

namespace cli {

// Writes the value as one indented JSON document and a newline, built whole before anything
// is written. Fails with the encoder's or the stream's error.
base::Error printJSON(platform::Writer& out, const base::Value& value);

// One JSON array printed as printJSON prints it, an element at a time as each is ready, so that
// an array of any length is never held whole and what a kill leaves on the stream is the
// array's beginning. Each element passes through base::redactedValue first. An array that
// stays empty prints "[]".
class ArrayPrinter {
 public:
  ArrayPrinter(platform::Writer& out, const base::Config& config) : out_(out), config_(config) {}
  // Prints one more element. Fails with the encoder's or the stream's error.
  base::Error add(const base::Value& element);
  // Ends the array and the line.
  base::Error finish();

 private:
  platform::Writer& out_;
  const base::Config& config_;
  std::size_t count_ = 0;
};

// The one line that reports a failure: "tagmend: ", the message as forTerminal shows it (so
// that it stays one line and cannot steer a terminal, whatever stream it goes to: a script
// reads the same line a person does), and a newline.
std::string failureLine(const base::Error& error);

}  // namespace cli
