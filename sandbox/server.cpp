#include "server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace sandbox {

namespace {

constexpr size_t kMaxRequestBody = 128u << 20;
// Requests one connection may carry; the library's default of 5 would close kept connections
// long before a client is done with them.
constexpr size_t kRequestsPerConnection = 100000;
constexpr const char* kControlPrefix = "/_sandbox/";
// Connections that may wait to be accepted: the library's default of 5 refuses some of a
// client's 32 or 64 connections opened at once.
constexpr int kListenBacklog = 1024;
// The request body bytes read between two pauses of a paced reading.
constexpr size_t kReadPiece = 64 * 1024;
// Put before a form content type while the body is read, so that the HTTP library keeps the
// body as sent instead of parsing (and, for URL-encoded forms, limiting) it; removed again
// before the request is handled.
constexpr std::string_view kRawBodyMarker = "x-sandbox-raw-body/";
// Names a "Content-Length: 0" added to a request that declares no body: without it the HTTP
// library reads a POST until the connection closes.
constexpr const char* kAddedLengthMarker = "X-Sandbox-Added-Length";

void sendControlJSON(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// The HTTP library hands handlers a const request, but owns a mutable one; its headers are
// edited in place around the body reading only.
httplib::Headers& mutableHeaders(const httplib::Request& request) {
  return const_cast<httplib::Headers&>(request.headers);
}

void prepareBodyReading(const httplib::Request& request) {
  auto& headers = mutableHeaders(request);
  auto it = headers.find("Content-Type");
  if (it != headers.end() && (it->second.rfind("multipart/form-data", 0) == 0 ||
                              it->second.rfind("application/x-www-form-urlencoded", 0) == 0)) {
    it->second.insert(0, kRawBodyMarker);
  }
  if (headers.find("Content-Length") == headers.end() &&
      headers.find("Transfer-Encoding") == headers.end()) {
    headers.emplace("Content-Length", "0");
    headers.emplace(kAddedLengthMarker, "1");
  }
}

void restoreHeaders(const httplib::Request& request) {
  auto& headers = mutableHeaders(request);
  auto it = headers.find("Content-Type");
  if (it != headers.end() && it->second.rfind(kRawBodyMarker, 0) == 0) {
    it->second.erase(0, kRawBodyMarker.size());
  }
  if (headers.erase(kAddedLengthMarker) > 0) headers.erase("Content-Length");
}

void control(const httplib::Request& request, const std::string& path, httplib::Response& response,
             SandboxState& state) {
  const std::string& method = request.method;
  if (path == "/_sandbox/requests" && method == "GET") {
    response.status = 200;
    response.set_content(state.log.dump(), "application/json");
  } else if (path == "/_sandbox/requests" && method == "DELETE") {
    state.log.clear();
    sendControlJSON(response, 200, {{"ok", true}});
  } else if (path == "/_sandbox/connections" && method == "GET") {
    sendControlJSON(response, 200, openConnections());
  } else if (path == "/_sandbox/reset" && method == "POST") {
    state.log.clear();
    state.scripts.clear();
    sendControlJSON(response, 200, {{"ok", true}});
  } else if (path == "/_sandbox/script" && method == "POST") {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return sendControlJSON(response, 400, {{"error", "invalid JSON"}});
    if (!body.is_array()) body = nlohmann::json::array({body});
    std::vector<Script> scripts;
    for (const auto& item : body) {
      std::string error;
      std::optional<Script> script = parseScript(item, error);
      if (!script) return sendControlJSON(response, 400, {{"error", error}});
      scripts.push_back(std::move(*script));
    }
    size_t count = scripts.size();
    state.scripts.add(std::move(scripts));
    sendControlJSON(response, 200, {{"queued", count}});
  } else {
    sendControlJSON(response, 404, {{"error", "unknown sandbox control request"}});
  }
}

// The path of a request target without its query. A target in absolute form
// ("https://host:port/path"), which servers must accept and some clients send through a proxy
// tunnel, stands for its path.
std::string targetPath(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.size() > scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), path.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::size_t slash = path.find('/', scheme.size());
      return slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

void handle(const httplib::Request& request, httplib::Response& response, SandboxState& state) {
  restoreHeaders(request);
  const std::string rawPath = targetPath(request.target);
  if (rawPath.rfind(kControlPrefix, 0) == 0) return control(request, rawPath, response, state);
  state.log.add(request, request.body);
  if (auto script = state.scripts.take(request.method, rawPath, targetPath(request.path))) {
    if (script->drop) {
      dropConnection(request.remote_addr, request.remote_port);
      response.set_header("Connection", "close");
      return;
    }
    return sendScripted(*script, response, state.stop);
  }
  serveAPI(request, rawPath, response, state.jobs, state.settings);
}

}  // namespace

std::unique_ptr<httplib::Server> makeServer(const Options& options, SandboxState& state) {
  std::unique_ptr<httplib::Server> server;
  if (options.certFile.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server =
        std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  }
  const auto workers = static_cast<size_t>(options.workers);
  server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // The library's default adds SO_REUSEPORT, which would let a second sandbox share a port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#ifdef TCP_DEFER_ACCEPT
    // A connection is taken once its first bytes are there. The library gives a connection
    // the keep-alive time to begin its first request as it does between two requests, so
    // with --keep-alive-s 0 a client that a busy machine kept a few milliseconds between its
    // connect and its request would find the connection closed before it had sent anything.
    int seconds = 60;
    setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#endif
  });
  server->set_payload_max_length(kMaxRequestBody);
  // Headers and body go out in separate writes; without this, each reply would wait for the
  // client's delayed acknowledgement of its headers.
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(kRequestsPerConnection);
  server->set_keep_alive_timeout(static_cast<time_t>(options.keepAliveS));
  server->set_read_timeout(static_cast<time_t>(options.readTimeoutS));
  server->set_write_timeout(static_cast<time_t>(options.writeTimeoutS));
  server->set_pre_routing_handler([&state](const httplib::Request& request, httplib::Response&) {
    prepareBodyReading(request);
    // Runs before the body is read: a script may hold the reading back, so that the client's
    // upload waits on a full connection.
    const std::string rawPath = targetPath(request.target);
    if (rawPath.rfind(kControlPrefix, 0) != 0) {
      int64_t stall =
          state.scripts.reading(request.method, rawPath, targetPath(request.path)).stallMs;
      if (stall > 0) state.stop.sleepFor(std::chrono::milliseconds(stall));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [&state](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, state);
  };
  // Requests that may carry a body read it here, piece by piece, so that a script can pace
  // the reading: a slow upload.
  auto reader = [&state](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& content) {
    int64_t pace = 0;
    const std::string rawPath = targetPath(request.target);
    if (rawPath.rfind(kControlPrefix, 0) != 0) {
      pace = state.scripts.reading(request.method, rawPath, targetPath(request.path)).paceMs;
    }
    std::string& body = const_cast<std::string&>(request.body);
    bool read = content([&](const char* data, size_t length) {
      size_t before = body.size() / kReadPiece;
      body.append(data, length);
      return pace <= 0 || body.size() / kReadPiece == before ||
             state.stop.sleepFor(std::chrono::milliseconds(pace));
    });
    if (read) handle(request, response, state);
  };
  const std::string any = ".*";
  server->Get(any, handler);
  server->Post(any, reader);
  server->Put(any, reader);
  server->Patch(any, reader);
  server->Delete(any, reader);
  server->Options(any, handler);
  return server;
}

int bindServer(httplib::Server& server, const std::string& host, int port) {
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) return -1;
  // The library listens with its own small backlog and keeps the socket to itself; listening
  // once more on the bound socket makes the queue longer.
  struct Listener : httplib::Server {
    static socket_t of(httplib::Server& bound) { return (bound.*&Listener::svr_sock_).load(); }
  };
  if (::listen(Listener::of(server), kListenBacklog) != 0) return -1;
  return port;
}

}  // namespace sandbox
