#pragma once

#include <string>
#include <string_view>

// What reaches a person's terminal.
namespace cli {

// The text with every character that could steer a terminal, or hide from the reader, shown
// as an escape instead of sent: C0 controls and DEL as \n, \r, \t or \xNN (ESC as \x1b); C1
// controls and the invisible format characters (bidirectional embeddings, overrides, isolates
// and marks, zero-width spaces and joiners, the soft hyphen, the byte order mark, the tag
// characters, and the rest of Unicode's category Cf) as \uNNNN or \UNNNNNNNN; every byte
// outside valid UTF-8 (a lone 0x9B, which many terminals take for CSI, among them) as \xNN.
// Everything else, backslashes included, stays as it is. Whatever the program writes for a
// person passes through it: the status line, the batch's summary, the one error line. JSON
// output is the JSON writer's alone.
std::string forTerminal(std::string_view outside);

}  // namespace cli
