/*
 * Carries out exchanges without a network and manages real files for tests. FakeHttp::send records
 * a request, drains its body source, picks a reply and hands the reply's text to a StringBody that
 * the response owns. TempDir creates a directory of its own and removes it on destruction, while
 * the free functions read files and list directories through the same path conversion.
 */
#include "support/fakes.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/random.h"
#include "platform/win_text.h"
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace testsupport {
namespace {

// A UTF-8 path for the standard library, whose narrow paths are not UTF-8 on Windows.
std::filesystem::path fsPath(const std::string& utf8) {
#ifdef _WIN32
  return std::filesystem::path(platform::widen(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

// Hands out a text in pieces: "hello" read with n = 2 gives 2, 2, 1 and then 0 bytes. pos_ never
// passes the end, so further reads keep returning 0.
class StringBody : public platform::HttpBody {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  base::Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<platform::HttpResponse> FakeHttp::send(const platform::HttpRequest& request,
                                                    const platform::ExchangeLimits& limits) {
  // The lock is held while a handler runs, so a handler must not send through the same FakeHttp:
  // the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_.m);
  // Request and limits are recorded before anything can fail, which keeps both lists the same
  // length and their indexes matched.
  sent_.push_back(request);
  limits_.push_back(limits);
  if (request.bodySource != nullptr) {
    // The source is read to its end as a transport would send it; the record keeps the bytes.
    std::string& body = sourcedBodies_.emplace_back();
    char buf[16 * 1024];
    for (;;) {
      base::Result<std::size_t> got = request.bodySource->read(buf, sizeof buf);
      // This returns before a reply is chosen, so a queued reply stays for the next request.
      if (!got) return got.error();
      if (*got == 0) break;
      body.append(buf, *got);
    }
    // A deque does not move its strings when another is added at the end, so whatever refers to an
    // earlier body stays valid.
    sent_.back().body = body;
    // The source is used up, and the record may outlive it, so the record keeps no pointer to it.
    sent_.back().bodySource = nullptr;
  }
  Reply reply;
  if (!replies_.empty()) {
    reply = std::move(replies_.front());
    replies_.pop_front();
  } else if (replyHandler_) {
    // This handler gets the record, with a sourced body filled in; handler_ below gets the
    // caller's request, whose source is already drained.
    reply = replyHandler_(sent_.back());
  } else if (handler_) {
    std::tie(reply.status, reply.body) = handler_(request);
  } else {
    reply.failure = "connection refused";
  }
  if (!reply.failure.empty()) {
    if (request.sent != nullptr) *request.sent = reply.sent;
    return base::Error(reply.failure);
  }
  platform::HttpResponse response;
  response.status = reply.status;
  response.headers = std::move(reply.headers);
  // The size has to be taken before the next statement moves the body away.
  response.contentLength = static_cast<std::int64_t>(reply.body.size());
  response.body = std::make_unique<StringBody>(std::move(reply.body));
  return response;
}

#ifdef _WIN32
TempDir::TempDir() {
  wchar_t temp[MAX_PATH + 1];
  DWORD len = GetTempPathW(MAX_PATH + 1, temp);
  // Zero means failure, and a length above MAX_PATH means that the path did not fit the buffer.
  if (len == 0 || len > MAX_PATH) std::abort();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = std::wstring(temp, len) + L"tagmend-test-" +
                             std::to_wstring(platform::SystemRandom().uint32());
    // Creation fails for a name that exists, so success proves the directory is new; otherwise
    // another random number is tried.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = platform::narrow(candidate);
      return;
    }
  }
  std::abort();
}
#else
TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
  // them.
  std::string pattern = (std::filesystem::temp_directory_path() / "tagmend-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}
#endif

// Every file system step takes an error code, so a failed cleanup does not throw out of the
// destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(fsPath(path_), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      // The iterator enters a directory only when it is next advanced, so the added rights are
      // there in time for the descent.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The walk covers what lies below the root, not the root itself.
  std::filesystem::permissions(fsPath(path_), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(fsPath(path_), ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string full = file(name);
  // The temporary stream closes at the end of this statement, before the permissions change.
  std::ofstream(fsPath(full), std::ios::binary) << content;
#ifndef _WIN32
  // As the user's own file, whatever the umask: a configuration file others may write is
  // ignored.
  std::error_code ec;
  std::filesystem::permissions(
      fsPath(full), std::filesystem::perms::group_write | std::filesystem::perms::others_write,
      std::filesystem::perm_options::remove, ec);
#endif
  return full;
}

// Binary mode keeps line endings as they are. An empty file gives an empty string, not nullopt.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Throws std::filesystem::filesystem_error when the directory cannot be opened. Iteration order is
// unspecified, hence the sort.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir))) {
#ifdef _WIN32
    names.push_back(platform::narrow(entry.path().filename().wstring()));
#else
    names.push_back(entry.path().filename().string());
#endif
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
