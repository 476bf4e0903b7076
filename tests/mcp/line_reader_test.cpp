#include "mcp/line_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"

namespace {

// Reads every line and returns them; the capacity after each line goes to *capacities.
std::vector<std::string> readAll(mcp::LineReader& lines, std::vector<std::size_t>* capacities) {
  std::vector<std::string> out;
  for (;;) {
    base::Result<std::optional<std::string_view>> line = lines.next();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.emplace_back(**line);
    capacities->push_back(lines.capacity());
  }
}

TEST(LineReader, KeepsItsFirstBufferForShortLines) {
  std::string input;
  for (int i = 0; i < 5000; ++i)
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + "}\n";
  input += std::string(4095, 'x') + "\n";  // fills the buffer exactly with its line feed
  testsupport::StringReader in(input);
  mcp::LineReader lines(in);
  std::vector<std::size_t> capacities;
  std::vector<std::string> out = readAll(lines, &capacities);
  ASSERT_EQ(5001u, out.size());
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"id\":4999}", out[4999]);
  EXPECT_EQ(std::string(4095, 'x'), out[5000]);
  for (std::size_t capacity : capacities) EXPECT_EQ(mcp::kInitialLineBuffer, capacity);
}

TEST(LineReader, DoublesOnlyForALongerLine) {
  testsupport::StringReader in("a\n" + std::string(4096, 'y') + "\nb\n" + std::string(9000, 'z') +
                               "\r\nc");
  mcp::LineReader lines(in);
  std::vector<std::size_t> capacities;
  std::vector<std::string> out = readAll(lines, &capacities);
  EXPECT_EQ(
      std::vector<std::string>({"a", std::string(4096, 'y'), "b", std::string(9000, 'z'), "c"}),
      out);
  EXPECT_EQ(std::vector<std::size_t>({4096, 8192, 8192, 16384, 16384}), capacities);
}

}  // namespace
