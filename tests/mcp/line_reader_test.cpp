#include "mcp/line_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/streams.h"

namespace {

// Hands out its text and notes the largest room the line reader ever offered: it reads into
// the free end of its buffer, so the room it offers is bounded by the buffer's size, and a
// buffer that stayed at its first size never offers more.
class RoomReader : public testsupport::StringReader {
 public:
  using StringReader::StringReader;
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    largestRoom = std::max(largestRoom, n);
    return StringReader::read(buf, n);
  }
  std::size_t largestRoom = 0;
};

// Reads every line and returns them, with the largest room offered once each was read in
// *rooms.
std::vector<std::string> readAll(mcp::LineReader& lines, const RoomReader& in,
                                 std::vector<std::size_t>* rooms) {
  std::vector<std::string> out;
  for (;;) {
    base::Result<std::optional<std::string_view>> line = lines.next();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.emplace_back(**line);
    rooms->push_back(in.largestRoom);
  }
}

TEST(LineReader, KeepsItsFirstBufferForShortLines) {
  std::string input;
  for (int i = 0; i < 5000; ++i)
    input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + "}\n";
  input += std::string(4095, 'x') + "\n";  // fills the buffer exactly with its line feed
  RoomReader in(input);
  mcp::LineReader lines(in);
  std::vector<std::size_t> rooms;
  std::vector<std::string> out = readAll(lines, in, &rooms);
  ASSERT_EQ(5001u, out.size());
  EXPECT_EQ("{\"jsonrpc\":\"2.0\",\"id\":4999}", out[4999]);
  EXPECT_EQ(std::string(4095, 'x'), out[5000]);
  EXPECT_EQ(mcp::kInitialLineBuffer, in.largestRoom);
}

TEST(LineReader, DoublesOnlyForALongerLine) {
  RoomReader in("a\n" + std::string(4096, 'y') + "\nb\n" + std::string(9000, 'z') + "\r\nc");
  mcp::LineReader lines(in);
  std::vector<std::size_t> rooms;
  std::vector<std::string> out = readAll(lines, in, &rooms);
  EXPECT_EQ(
      std::vector<std::string>({"a", std::string(4096, 'y'), "b", std::string(9000, 'z'), "c"}),
      out);
  // The buffer grew for the long lines, and no further than the 16 KiB that the line of 9000
  // bytes needs.
  ASSERT_EQ(5u, rooms.size());
  EXPECT_EQ(mcp::kInitialLineBuffer, rooms[0]);
  EXPECT_GT(rooms[4], mcp::kInitialLineBuffer);
  EXPECT_LE(rooms[4], 16384u);
}

}  // namespace
