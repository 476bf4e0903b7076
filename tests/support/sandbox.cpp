/*
 * Starts the sandbox server as a child process, takes its URL from the first line it prints and
 * talks to it over HTTP with libcurl. The constructor throws when no line arrives, so a Sandbox
 * that exists has an address to send to; the destructor stops and reaps the process. send returns
 * whatever status the server answers, while control, which the calls below /_sandbox go through,
 * throws unless the status is 200.
 */
#include "support/sandbox.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr long kControlTimeoutMs = 30000;

using Clock = std::chrono::steady_clock;

// Finds both spellings, `--cert file` and `--cert=file`, but not a longer flag such as
// `--certificate`.
bool hasArg(const std::vector<std::string>& args, const std::string& flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg == flag || arg.rfind(flag + "=", 0) == 0;
  });
}

// The last occurrence wins: `--api-key a --api-key=b` gives `b`. A flag at the very end with no
// value after it is passed over.
std::string argValue(const std::vector<std::string>& args, const std::string& flag,
                     const std::string& fallback) {
  std::string value = fallback;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag && i + 1 < args.size()) value = args[i + 1];
    if (args[i].rfind(flag + "=", 0) == 0) value = args[i].substr(flag.size() + 1);
  }
  return value;
}

// Reads the first line the process writes, until the time limit.
std::string readFirstLine(int fd) {
  std::string line;
  // One deadline covers the whole line: the time left shrinks with each round, so output that
  // trickles in cannot extend it.
  const auto deadline = Clock::now() + kStartLimit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("sandbox did not report its address in time");
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where no time is left and the error is thrown.
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("sandbox exited before reporting its address");
    line.append(buffer, static_cast<size_t>(n));
  }
  // Whatever came in the same read after the line end is dropped with it.
  line.resize(line.find('\n'));
  return line;
}

// Asks with SIGTERM, looks every 10 ms for up to two seconds, then sends SIGKILL and waits without
// a limit, so a stubborn process is reaped too.
void stopProcess(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // An error other than EINTR means there is no such child to wait for; going on would send
    // SIGKILL to a number that may be in use again.
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// libcurl hands over the body in pieces. A return value smaller than the piece would make it abort
// the transfer, so the full size is given back.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Called once per header line, the status line included, which has no colon in `HTTP/1.1 200 OK`
// and is skipped. Names are stored in lower case, so look them up that way; a repeated header
// keeps its last value.
size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Takes off the line end as well. When nothing but blanks is left, find_last_not_of gives
    // npos, npos + 1 is 0, and the value becomes empty.
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
  }
  return size * count;
}

}  // namespace

Sandbox::Sandbox(std::vector<std::string> args) {
  apiKey_ = argValue(args, "--api-key", "sandbox-demo-key");
  if (hasArg(args, "--cert") && !hasArg(args, "--host")) {
    args.insert(args.begin(), {"--host", "localhost"});
  }
  // The test's own arguments come after these and take their place.
  args.insert(args.begin(), {TAGMEND_SANDBOX_BIN, "--port", "0", "--keep-alive-s", "3600"});

  int fds[2];
  // O_CLOEXEC keeps both ends out of other programs the test starts; the copy made on descriptor 1
  // below does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Sockets of the test process must not live on in the sandbox.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // These pointers go into args, which must not change again before the spawn.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closed before reading: with a write end still open here, readFirstLine would not notice a
  // sandbox that died and would sit out its time limit.
  close(fds[1]);
  // posix_spawn returns the error number itself, so the message is made from rc and not from
  // errno.
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + strerror(rc));
  }
  pid_ = pid;
  // Kept open for as long as the sandbox runs: without a reader, a later write to its standard
  // output could end it with SIGPIPE.
  stdoutFD_ = fds[0];
  // No destructor runs for an object whose constructor throws, so the process and the pipe are
  // released here.
  try {
    url_ = readFirstLine(stdoutFD_);
  } catch (...) {
    stopProcess(pid_);
    close(stdoutFD_);
    throw;
  }
}

Sandbox::~Sandbox() {
  stopProcess(pid_);
  if (stdoutFD_ >= 0) close(stdoutFD_);
}

SandboxReply Sandbox::send(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers, const std::string& body) const {
  // Threads that send for the first time together wait here until one of them has finished the
  // global setup, which is not thread-safe in every libcurl.
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  SandboxReply reply;
  std::string fullURL = url_ + target;
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // Empty values keep libcurl from adding these headers: larger bodies would wait for
  // "100 Continue", and a body would be labelled as a URL-encoded form.
  list = curl_slist_append(list, "Expect:");
  // 13 is the length of `Content-Type:`; case is ignored, as it is in header names.
  bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& header) {
    return strncasecmp(header.c_str(), "Content-Type:", 13) == 0;
  });
  if (!typed) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_URL, fullURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the word sent. Without NOBODY, libcurl would wait for the
  // body that the Content-Length of a HEAD reply announces.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // These methods send a body even when it is empty, with a length of 0. libcurl does not copy the
  // data, so body must live until the transfer is over; the explicit size lets null bytes through.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // `*` turns proxies off for every host, so a proxy variable in the environment cannot divert the
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // With both checks off, a self-signed certificate works as well.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
  // Keeps libcurl from using signals for its time limits, which would disturb a test with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // Freed before the result is looked at, so the throw below leaks neither the list nor the
  // handle.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Only a failed transfer throws, a timeout among them; a 404 or 500 comes back as a reply.
  if (rc != CURLE_OK) {
    throw std::runtime_error(method + " " + fullURL + ": " + curl_easy_strerror(rc));
  }
  return reply;
}

std::string Sandbox::control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  SandboxReply reply = send(method, path, {"Content-Type: application/json"}, body);
  if (reply.status != 200) {
    throw std::runtime_error(method + " " + path + " answered " + std::to_string(reply.status) +
                             ": " + reply.body);
  }
  return reply.body;
}

// The parse throws when the reply is not JSON.
nlohmann::json Sandbox::requests() const {
  return nlohmann::json::parse(control("GET", "/_sandbox/requests", ""));
}

// const like its neighbours: what changes is the state of the server process, not this object.
void Sandbox::clearRequests() const { control("DELETE", "/_sandbox/requests", ""); }

void Sandbox::script(const nlohmann::json& reply) const {
  control("POST", "/_sandbox/script", reply.dump());
}

void Sandbox::reset() const { control("POST", "/_sandbox/reset", ""); }

nlohmann::json Sandbox::connections() const {
  return nlohmann::json::parse(control("GET", "/_sandbox/connections", ""));
}

}  // namespace testsupport
