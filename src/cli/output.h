#pragma once

#include "base/error.h"
#include "base/json.h"
#include "platform/streams.h"

namespace cli {

// Writes the value as one indented JSON document and a newline, built whole before anything
// is written. Fails with the encoder's or the stream's error.
base::Error printJSON(platform::Writer& out, const base::Value& value);

}  // namespace cli
