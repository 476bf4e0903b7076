#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The records of a CSV text, each a list of its fields, by libcsv's strict reader (RFC 4180:
// quotes doubled inside quoted fields, line breaks kept in them); nothing when it refuses the
// text.
std::optional<std::vector<std::vector<std::string>>> readCSV(const std::string& text);

}  // namespace testsupport
