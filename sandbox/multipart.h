#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;  // with backslash escapes undone
  std::string_view data;                // points into the parsed body
};

// The parts of a multipart/form-data body, or nothing when the content type has no boundary
// or the body is not well formed.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType,
                                                    std::string_view body);

// True when the two texts differ only in the case of ASCII letters (header names, methods).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace sandbox
