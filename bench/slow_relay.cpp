// tagmend-slow-relay: a TCP relay on loopback that makes a link slow. Every piece of data is
// held for half the round trip in each direction, and a new connection costs one more round
// trip before its first byte goes through (the TCP handshake of a real link, which the
// loopback answers at once).
//
//   tagmend-slow-relay RTT_MS TARGET_PORT
//
// Listens on 127.0.0.1 and a port the system picks, writes that port as its first line, and
// relays every connection to 127.0.0.1:TARGET_PORT until SIGTERM or SIGINT. One thread, one
// poll loop; waits are timed to the microsecond so that the relay adds next to nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

// One direction of a connection: pieces read from `from`, written to `to` when due.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<std::pair<Clock::time_point, std::string>> held;  // an empty piece is the end
  std::string due;                                             // due, not yet written
  bool readEnded = false;
  bool writeEnded = false;
};

struct Link {
  Direction up;    // client to server
  Direction down;  // server to client
  bool firstUp = true;
};

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Moves due pieces into the write buffer, writes what the socket takes, and passes the end
// on once everything before it is written.
void flush(Direction& d, Clock::time_point now) {
  if (d.writeEnded) return;
  while (!d.held.empty() && d.held.front().first <= now && !d.held.front().second.empty()) {
    d.due += d.held.front().second;
    d.held.pop_front();
  }
  while (!d.due.empty()) {
    ssize_t n = send(d.to, d.due.data(), d.due.size(), MSG_NOSIGNAL);
    if (n > 0) {
      d.due.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      d.due.clear();
      d.held.clear();
      d.writeEnded = true;
      return;
    }
  }
  if (!d.held.empty() && d.held.front().first <= now && d.held.front().second.empty()) {
    shutdown(d.to, SHUT_WR);
    d.writeEnded = true;
    d.held.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tagmend-slow-relay RTT_MS TARGET_PORT\n");
    return 2;
  }
  const auto oneWay = std::chrono::microseconds(static_cast<long>(std::atof(argv[1]) * 500));
  const int target = std::atoi(argv[2]);
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    std::perror("tagmend-slow-relay: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::vector<std::unique_ptr<Link>> links;
  while (!stopping) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<Direction*> owners{nullptr};
    for (auto& link : links) {
      for (Direction* d : {&link->up, &link->down}) {
        if (!d->readEnded) {
          fds.push_back({d->from, POLLIN, 0});
          owners.push_back(d);
        }
        if (!d->due.empty()) {
          fds.push_back({d->to, POLLOUT, 0});
          owners.push_back(nullptr);
        }
        if (!d->held.empty() && d->held.front().first < next) next = d->held.front().first;
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
    if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
    timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                     static_cast<long>(wait.count() % 1000000000)};
    if (ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) continue;
    now = Clock::now();

    if (fds[0].revents & POLLIN) {
      int client = accept(listener, nullptr, nullptr);
      if (client >= 0) {
        int server = connectTo(target);
        if (server < 0) {
          close(client);
        } else {
          noDelay(client);
          noDelay(server);
          auto link = std::make_unique<Link>();
          link->up.from = link->down.to = client;
          link->up.to = link->down.from = server;
          links.push_back(std::move(link));
        }
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      Direction* d = owners[i];
      if (d == nullptr || d->readEnded || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t n = recv(d->from, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n < 0) n = 0;
      Clock::time_point due = now + oneWay;
      for (auto& link : links) {
        // The handshake's round trip comes before the first byte reaches the server.
        if (d == &link->up && link->firstUp) {
          due += 2 * oneWay;
          link->firstUp = false;
        }
      }
      d->held.emplace_back(due, std::string(buffer, static_cast<std::size_t>(n)));
      if (n == 0) d->readEnded = true;
    }
    for (auto& link : links) {
      flush(link->up, now);
      flush(link->down, now);
    }
    for (auto it = links.begin(); it != links.end();) {
      Link& link = **it;
      if (link.up.writeEnded && link.down.writeEnded) {
        close(link.up.from);
        close(link.up.to);
        it = links.erase(it);
      } else {
        ++it;
      }
    }
  }
  return 0;
}
