#include "scripts.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "body.h"
#include "multipart.h"

namespace sandbox {

namespace {

// A missing or null member succeeds and leaves `out` as it was, so the caller's default stands.
bool readCount(const nlohmann::json& object, const char* name, std::optional<uint64_t>& out,
               std::string& error) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  // A fraction such as 3.0 is refused. An integer above the int64_t range turns negative in this
  // conversion and is refused too, so the later casts to int64_t keep their value.
  if (!it->is_number_integer() || it->get<int64_t>() < 0) {
    error = std::string("\"") + name + "\" must be a non-negative integer";
    return false;
  }
  out = it->get<uint64_t>();
  return true;
}

// Only JSON booleans are accepted: 1 or "true" is an error, while a missing or null member keeps
// the default.
bool readFlag(const nlohmann::json& object, const char* name, bool& out, std::string& error) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    error = std::string("\"") + name + "\" must be true or false";
    return false;
  }
  out = it->get<bool>();
  return true;
}

// The bytes that pairs of hexadecimal digits stand for, or nothing for other text.
std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                     ? c - '0'
                                                     : (c | 0x20) - 'a' + 10);
    }
    bytes += static_cast<char>(value);
  }
  return bytes;
}

// The state of one scripted body on its way out; the provider is called until it ends.
class ScriptedStream {
 public:
  // The script's settings are copied because the stream runs after sendScripted has returned.
  // `stop` is kept by reference and must outlive the stream.
  ScriptedStream(const Script& script, Pieces pieces, std::optional<uint64_t> contentLength,
                 StopSignal& stop)
      : pieces_(std::move(pieces)),
        contentLength_(contentLength),
        closeAfter_(script.closeAfter),
        cutLast_(script.cutLast),
        stallMs_(script.stallMs),
        paceMs_(script.paceMs),
        chunked_(script.chunked),
        declared_(script.declaredLength.has_value()),
        stop_(stop) {}

  // Writes the next piece; false closes the connection.
  bool step(httplib::DataSink& sink) {
    // The stall happens once, on the first call; a sleep that reports false ends the stream and
    // closes the connection.
    if (!stalled_) {
      stalled_ = true;
      if (stallMs_ > 0 && !stop_.sleepFor(std::chrono::milliseconds(stallMs_))) return false;
    }
    // Catches a limit of 0, where the connection closes after the stall without a byte of the
    // body.
    if (closeAfter_ && sent_ >= *closeAfter_) return false;
    if (paceMs_ > 0 && !stop_.sleepFor(std::chrono::milliseconds(paceMs_))) return false;
    std::string piece;
    if (!nextPiece(piece)) return finish(sink);
    bool cut = false;
    // With a limit of 10, 8 bytes sent and a piece of 5, the piece is cut to 2 and the connection
    // closes after it. A piece ending exactly at the limit also closes it, while a body shorter
    // than the limit ends normally.
    if (closeAfter_ && sent_ + piece.size() >= *closeAfter_) {
      piece.resize(*closeAfter_ - sent_);
      cut = true;
    }
    sent_ += piece.size();
    // An empty piece is not written: in chunked framing it would come out as the zero-length chunk
    // that ends the body.
    if (!piece.empty() && !write(sink, piece)) return false;
    return !cut;
  }

 private:
  // The next piece to send, less the last cutLast_ bytes of the whole body, which are held back
  // and, at the end, never sent.
  bool nextPiece(std::string& piece) {
    if (cutLast_ == 0) return pieces_(piece);
    // More than cutLast_ bytes are gathered so that at least one can be released. With cutLast_ 3
    // and pieces of 5, the first call sends 2 and holds 3, and the next gathers 8 and sends 5.
    for (std::string more; held_.size() <= cutLast_ && pieces_(more);) held_ += more;
    // The source has run out and what is held is the tail to withhold. A body no longer than
    // cutLast_ therefore sends nothing.
    if (held_.size() <= cutLast_) {
      cutShort_ = true;
      return false;
    }
    piece = held_.substr(0, held_.size() - cutLast_);
    held_.erase(0, piece.size());
    return true;
  }

  bool write(httplib::DataSink& sink, const std::string& piece) {
    if (!chunked_) return sink.write(piece.data(), piece.size());
    char size[32];
    // The chunk size is written in hexadecimal, so a piece of 26 bytes is announced as "1a".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    return sink.write(size, static_cast<size_t>(n)) && sink.write(piece.data(), piece.size()) &&
           sink.write("\r\n", 2);
  }

  // The connection stays open only when the framing told the client where the body ends.
  bool finish(httplib::DataSink& sink) {
    // Without the withheld tail the body is incomplete, so neither the final chunk nor done() may
    // follow.
    if (cutShort_) return false;
    if (chunked_) {
      // The final chunk is sent even when a length was declared as well, but the connection then
      // closes, since the two framings may disagree about where the body ends.
      if (!sink.write("0\r\n\r\n", 5) || declared_) return false;
    } else if (!contentLength_ || sent_ != *contentLength_) {
      return false;
    }
    // Reached after a complete chunked body without a declared length, or when the bytes sent
    // equal Content-Length. A declared 100 with a body of 10 does not get here and closes instead.
    sink.done();
    return true;
  }

  Pieces pieces_;
  std::optional<uint64_t> contentLength_;
  std::optional<uint64_t> closeAfter_;
  uint64_t cutLast_;
  // Bytes taken from pieces_ but not yet sent; used when cutLast_ is not 0.
  std::string held_;
  bool cutShort_ = false;
  int64_t stallMs_;
  int64_t paceMs_;
  bool chunked_;
  bool declared_;
  StopSignal& stop_;
  bool stalled_ = false;
  // Body bytes passed on so far, without chunk framing and after any compression; closeAfter_ and
  // contentLength_ are measured against it.
  uint64_t sent_ = 0;
};

}  // namespace

std::optional<Script> parseScript(const nlohmann::json& value, std::string& error) {
  if (!value.is_object()) {
    error = "a script must be a JSON object";
    return std::nullopt;
  }
  Script script;
  auto path = value.find("path");
  if (path == value.end() || !path->is_string() || path->get<std::string>().empty()) {
    error = "\"path\" is required";
    return std::nullopt;
  }
  script.path = path->get<std::string>();
  if (auto it = value.find("method"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      error = "\"method\" must be a string";
      return std::nullopt;
    }
    script.method = it->get<std::string>();
  }
  std::optional<uint64_t> times, status, stall, pace, readStall, readPace, cutLast, headerBytes,
      headerLines;
  if (!readCount(value, "times", times, error) || !readCount(value, "status", status, error) ||
      !readCount(value, "stall_ms", stall, error) || !readCount(value, "pace_ms", pace, error) ||
      !readCount(value, "read_stall_ms", readStall, error) ||
      !readCount(value, "read_pace_ms", readPace, error) ||
      !readCount(value, "cut_last", cutLast, error) ||
      !readCount(value, "body_bytes", script.bodyBytes, error) ||
      !readCount(value, "declared_length", script.declaredLength, error) ||
      !readCount(value, "close_after", script.closeAfter, error) ||
      !readCount(value, "header_bytes", headerBytes, error) ||
      !readCount(value, "header_lines", headerLines, error) ||
      !readFlag(value, "chunked", script.chunked, error) ||
      !readFlag(value, "gzip", script.gzip, error) || !readFlag(value, "pdf", script.pdf, error) ||
      !readFlag(value, "close_delimited", script.closeDelimited, error) ||
      !readFlag(value, "drop", script.drop, error)) {
    return std::nullopt;
  }
  if (times) script.times = static_cast<int64_t>(*times);
  if (stall) script.stallMs = static_cast<int64_t>(*stall);
  if (pace) script.paceMs = static_cast<int64_t>(*pace);
  if (readStall) script.readStallMs = static_cast<int64_t>(*readStall);
  if (readPace) script.readPaceMs = static_cast<int64_t>(*readPace);
  script.cutLast = cutLast.value_or(0);
  script.headerBytes = headerBytes.value_or(0);
  script.headerLines = headerLines.value_or(0);
  if (status) {
    if (*status < 100 || *status > 599) {
      error = "\"status\" must be between 100 and 599";
      return std::nullopt;
    }
    script.status = static_cast<int>(*status);
  }
  if (auto it = value.find("body"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) {
      error = "\"body\" must be a string";
      return std::nullopt;
    }
    script.body = it->get<std::string>();
  }
  if (auto it = value.find("body_hex"); it != value.end() && !it->is_null()) {
    // Bytes that JSON text cannot carry: a lone 0x9B, invalid UTF-8.
    std::optional<std::string> bytes;
    if (it->is_string()) bytes = fromHex(it->get<std::string>());
    if (!bytes) {
      error = "\"body_hex\" must be a string of hexadecimal digit pairs";
      return std::nullopt;
    }
    script.body = std::move(*bytes);
  }
  if (auto it = value.find("headers"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      error = "\"headers\" must be an object of strings";
      return std::nullopt;
    }
    for (const auto& [name, header] : it->items()) {
      if (!header.is_string()) {
        error = "\"headers\" must be an object of strings";
        return std::nullopt;
      }
      script.headers.emplace_back(name, header.get<std::string>());
    }
  }
  return script;
}

void ScriptQueue::add(std::vector<Script> scripts) {
  // One lock covers the whole batch, so scripts added together stay next to each other in the
  // queue.
  std::lock_guard lock(mutex_);
  for (auto& script : scripts) scripts_.push_back(std::move(script));
}

ScriptQueue::Reading ScriptQueue::reading(const std::string& method, const std::string& rawPath,
                                          const std::string& decodedPath) {
  std::lock_guard lock(mutex_);
  for (const Script& script : scripts_) {
    // These two tests must stay the same as those in take, or the delays would come from a
    // different script than the reply.
    if (!script.method.empty() && !equalsIgnoringCase(script.method, method)) continue;
    if (script.path != rawPath && script.path != decodedPath) continue;
    return {script.readStallMs, script.readPaceMs};
  }
  return {};
}

std::optional<Script> ScriptQueue::take(const std::string& method, const std::string& rawPath,
                                        const std::string& decodedPath) {
  std::lock_guard lock(mutex_);
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (!it->method.empty() && !equalsIgnoringCase(it->method, method)) continue;
    if (it->path != rawPath && it->path != decodedPath) continue;
    // Copied before the count changes, because the erase below destroys the queued script.
    Script match = *it;
    // With times 2, the first match leaves 1 and the second removes the script. One queued with 0
    // skips the countdown, stays until clear, and hides later scripts for the same requests.
    if (it->times > 0 && --it->times == 0) scripts_.erase(it);
    return match;
  }
  return std::nullopt;
}

void ScriptQueue::clear() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

namespace {

// Calls `each` with every open socket of the process that has a peer, and the peer's address
// (without brackets) and port. The HTTP library does not hand its sockets to handlers: they
// are found among the open descriptors.
template <class Each>
void forEachConnection(const Each& each) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    } else {
      continue;
    }
    each(fd, std::string(text), port);
  }
  closedir(fds);
}

}  // namespace

bool dropConnection(const std::string& remoteAddress, int remotePort) {
  bool dropped = false;
  forEachConnection([&](int fd, const std::string& address, int port) {
    if (port == remotePort && address == remoteAddress) {
      shutdown(fd, SHUT_RDWR);
      dropped = true;
    }
  });
  return dropped;
}

std::vector<std::string> openConnections() {
  std::vector<std::string> open;
  forEachConnection([&](int, const std::string& address, int port) {
    std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    open.push_back(host + ":" + std::to_string(port));
  });
  std::sort(open.begin(), open.end());
  return open;
}

void sendScripted(const Script& script, httplib::Response& response, StopSignal& stop) {
  response.status = script.status;
  std::string contentType = "application/json";
  for (const auto& [name, value] : script.headers) {
    // The content type is held back and passed with the provider below, so that it is not set
    // twice; without such a header it is application/json.
    if (equalsIgnoringCase(name, "Content-Type")) {
      contentType = value;
    } else {
      response.set_header(name, value);
    }
  }

  if (script.headerBytes > 0) {
    response.set_header("X-Sandbox-Filler", std::string(script.headerBytes, 'x'));
  }
  for (uint64_t i = 0; i < script.headerLines; ++i) {
    response.set_header("X-Sandbox-Filler-" + std::to_string(i), "x");
  }

  Pieces pieces;
  std::optional<uint64_t> bodyLength;
  if (script.bodyBytes) {
    pieces = letterPieces(*script.bodyBytes, 'x', script.pdf ? "%PDF-" : "",
                          script.pdf ? "\n%%EOF\n" : "");
    if (script.gzip) {
      // The compressed size is not known before streaming, so bodyLength stays empty. Unless the
      // script is chunked or declares a length, the body then ends when the connection closes.
      pieces = gzipPieces(std::move(pieces));
    } else {
      bodyLength = *script.bodyBytes;
    }
  } else {
    // A literal body is compressed in one go, so its length is known even with gzip. The shared
    // pointer lets the text outlive this call.
    auto text =
        std::make_shared<const std::string>(script.gzip ? gzipText(script.body) : script.body);
    bodyLength = text->size();
    pieces = textPieces(text);
  }

  // The framing headers are written here rather than by the HTTP library, which would
  // otherwise recompute, drop or compress them.
  std::optional<uint64_t> contentLength = script.declaredLength;
  // A declared length wins over the real one and is sent even beside chunked framing; the real
  // length is filled in when the script asks for no other framing.
  if (!contentLength && !script.chunked && !script.closeDelimited) contentLength = bodyLength;
  if (script.gzip) response.set_header("Content-Encoding", "gzip");
  if (script.chunked) response.set_header("Transfer-Encoding", "chunked");
  if (contentLength) response.set_header("Content-Length", std::to_string(*contentLength));

  // Shared because the callback is stored as a copyable function and runs after this call returns;
  // its copies must advance the same stream.
  auto stream = std::make_shared<ScriptedStream>(script, std::move(pieces), contentLength, stop);
  // The offset argument is ignored, as the stream keeps its own position.
  response.set_content_provider(
      contentType, [stream](size_t, httplib::DataSink& sink) { return stream->step(sink); });
}

}  // namespace sandbox
