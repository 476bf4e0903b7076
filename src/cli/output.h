#pragma once

#include "base/error.h"
#include "base/json.h"
#include "platform/streams.h"

namespace cli {

// Writes the value as one indented JSON document and a newline, built whole before anything
// is written. Fails with the encoder's or the stream's error.
base::Error printJSON(platform::Writer& out, const base::Value& value);

// The one line that reports a failure: "tagmend: ", the message as forTerminal shows it (so
// that it stays one line and cannot steer a terminal, whatever stream it goes to: a script
// reads the same line a person does), and a newline.
std::string failureLine(const base::Error& error);

}  // namespace cli
