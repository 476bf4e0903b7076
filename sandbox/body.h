#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sandbox {

// A reply body produced piece by piece: each call fills the next non-empty piece and returns
// true, or returns false at the end.
using Pieces = std::function<bool(std::string& piece)>;

// The text in pieces of at most 64 KiB.
Pieces textPieces(std::shared_ptr<const std::string> text);
// `count` bytes of `letter`, generated as they are asked for, beginning with `head` and ending
// with `tail` (the tail wins where the two meet in a short body).
Pieces letterPieces(uint64_t count, char letter, const std::string& head = "",
                    const std::string& tail = "");
// The gzip stream of what `input` produces, compressed as it is asked for.
Pieces gzipPieces(Pieces input);
// The whole gzip stream of a text.
std::string gzipText(const std::string& text);

}  // namespace sandbox
