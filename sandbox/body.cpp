/*
 * Each body is a generator that yields one more piece of at most 64 KiB per call, so a long letter
 * body is never held in memory whole. A gzip generator wraps another one and pulls from it
 * whenever its compressor has used up its input. Read positions and the compressor sit behind
 * shared pointers, so copies of a generator continue one sequence instead of starting again.
 * Nothing here locks, so calls on one generator must not overlap.
 */
#include "body.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace sandbox {

namespace {

constexpr size_t kPieceSize = 64 * 1024;

class GzipStream {
 public:
  explicit GzipStream(Pieces input) : input_(std::move(input)), buffer_(kPieceSize) {
    // 15 + 16: the largest window, with a gzip header and trailer.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~GzipStream() {
    if (ok_) deflateEnd(&zs_);
  }
  // zlib's internal state points back to this z_stream, so a copy could not go on compressing, and
  // both destructors would free the same state.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool next(std::string& piece) {
    piece.clear();
    // deflate can take input without giving output yet, and an empty piece must not reach the
    // caller, so this repeats until bytes appear, the trailer is written or zlib fails.
    while (piece.empty() && ok_ && !finished_) {
      if (zs_.avail_in == 0 && !inputDone_) {
        // Replaced only when avail_in is 0, because next_in points into this string until then.
        current_.clear();
        while (current_.empty() && !inputDone_) inputDone_ = !input_(current_);
        zs_.next_in = reinterpret_cast<Bytef*>(current_.data());
        zs_.avail_in = static_cast<uInt>(current_.size());
      }
      zs_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      zs_.avail_out = static_cast<uInt>(buffer_.size());
      int rc = deflate(&zs_, inputDone_ ? Z_FINISH : Z_NO_FLUSH);
      piece.append(buffer_.data(), buffer_.size() - zs_.avail_out);
      if (rc == Z_STREAM_END) finished_ = true;
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) ok_ = false;
    }
    return !piece.empty();
  }

 private:
  Pieces input_;
  std::vector<char> buffer_;
  std::string current_;
  z_stream zs_{};
  bool ok_ = false;
  bool inputDone_ = false;
  bool finished_ = false;
};

}  // namespace

Pieces textPieces(std::shared_ptr<const std::string> text) {
  auto offset = std::make_shared<size_t>(0);
  return [text = std::move(text), offset](std::string& piece) {
    if (*offset >= text->size()) return false;
    piece = text->substr(*offset, kPieceSize);
    *offset += piece.size();
    return true;
  };
}

Pieces letterPieces(uint64_t count, char letter, const std::string& head, const std::string& tail) {
  auto offset = std::make_shared<uint64_t>(0);
  const uint64_t tailAt = count - std::min<uint64_t>(count, tail.size());
  return [offset, count, letter, head, tail, tailAt](std::string& piece) {
    if (*offset >= count) return false;
    size_t size = static_cast<size_t>(std::min<uint64_t>(count - *offset, kPieceSize));
    piece.assign(size, letter);
    // Writes `text`, which begins at body offset `at`, over the part of it in this piece.
    auto overlay = [&](const std::string& text, uint64_t at) {
      uint64_t from = std::max(at, *offset);
      uint64_t to = std::min<uint64_t>(at + text.size(), *offset + size);
      for (uint64_t i = from; i < to; ++i) piece[i - *offset] = text[i - at];
    };
    overlay(head, 0);
    // Drawn after the head so that the tail wins. A tail longer than the body keeps its end: count
    // 3 with "ABCDE" gives tailAt 0 and writes "CDE".
    overlay(tail.substr(tail.size() - (count - tailAt)), tailAt);
    *offset += size;
    return true;
  };
}

Pieces gzipPieces(Pieces input) {
  auto stream = std::make_shared<GzipStream>(std::move(input));
  return [stream](std::string& piece) { return stream->next(piece); };
}

std::string gzipText(const std::string& text) {
  Pieces pieces = gzipPieces(textPieces(std::make_shared<const std::string>(text)));
  std::string out;
  for (std::string piece; pieces(piece);) out += piece;
  return out;
}

}  // namespace sandbox
