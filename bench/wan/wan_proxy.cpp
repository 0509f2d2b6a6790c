// wan_proxy: a TCP proxy on loopback that makes a connection behave like one
// over a slow wide-area link, for the slow-link benchmark (bench/wan/run.sh).
//
//   wan_proxy [--delay-ms 20] [--rate-mbit 400] [--window-kb 2048]
//
// It listens on 127.0.0.1 at a port of the system's choosing, prints
// "listening on PORT", then reads the upstream port (the server on
// 127.0.0.1) as one line from stdin before it accepts anything; so the
// server can be told the proxy's port before the proxy is told the server's.
//
// The link it models, per direction and shared by every connection:
//   - every segment read from one side is delivered to the other side
//     --delay-ms after it has passed the link (one way; a round trip is
//     twice that), not only the connection set-up;
//   - the link carries --rate-mbit: segments pass it one after another, each
//     taking its bytes / rate, so two connections share the rate;
//   - a connection's first bytes towards the server leave no earlier than
//     one round trip after it was accepted (the TCP handshake);
//   - each direction of a connection has at most --window-kb bytes in flight
//     (read and not yet acknowledged; the acknowledgement comes back one
//     delay after delivery), like a TCP window of about one
//     bandwidth-delay product (2 MiB at 400 Mbit/s and 40 ms).
// One thread with ppoll; a half-close is passed on as one (after the data
// before it), a reset or error closes both sides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One direction of the modelled link, shared by all connections.
struct Link {
  int64_t freeAt = 0;  // when the link has passed everything handed to it
};

// Bytes on their way to one side, and when they arrive.
struct Segment {
  int64_t arrive;
  std::string data;  // empty: the sender's half-close
  size_t written = 0;
};

struct Credit {
  int64_t at;  // when the acknowledgement is back at the sender
  size_t bytes;
};

struct Direction {
  int from = -1, to = -1;
  Link* link = nullptr;
  std::deque<Segment> queue;
  std::deque<Credit> credits;
  size_t inFlight = 0;  // read and not yet acknowledged
  bool readEOF = false;
  bool closed = false;  // the half-close was passed on
};

struct Conn {
  int client = -1, server = -1;
  int64_t openAt = 0;  // the end of the modelled handshake
  Direction up, down;  // client to server, server to client
  bool dead = false;
};

struct Config {
  int64_t delayNs = 20'000'000;
  double nsPerByte = 8e9 / 400e6;
  size_t window = 2 << 20;
};

void nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class Proxy {
 public:
  Proxy(Config cfg, int listenFd, int upstreamPort) : cfg_(cfg), listen_(listenFd), upstream_(upstreamPort) {}

  void run() {
    std::vector<char> buf(64 << 10);
    for (;;) {
      int64_t now = nowNs();
      int64_t wake = INT64_MAX;
      for (auto& c : conns_) {
        for (Direction* d : {&c->up, &c->down}) {
          returnCredits(*d, now, wake);
          deliver(*c, *d, now, wake);
        }
      }
      std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
        bool done = c->dead || (c->up.closed && c->down.closed);
        if (done) {
          ::close(c->client);
          ::close(c->server);
        }
        return done;
      });

      // Which descriptors to watch: the listener, the senders with room in
      // their window, the receivers with arrived bytes they did not take.
      fds_.clear();
      fds_.push_back({listen_, POLLIN, 0});
      for (auto& c : conns_) {
        short ce = 0, se = 0;
        watch(c->up, now, ce, se);
        watch(c->down, now, se, ce);
        // A descriptor with nothing to wait for is left out (fd -1), or a
        // hang-up it reports anyway would spin the loop.
        fds_.push_back({ce ? c->client : -1, ce, 0});
        fds_.push_back({se ? c->server : -1, se, 0});
      }
      timespec ts{};
      timespec* tp = nullptr;
      if (wake != INT64_MAX) {
        int64_t d = std::max<int64_t>(0, wake - now);
        ts.tv_sec = d / 1'000'000'000;
        ts.tv_nsec = d % 1'000'000'000;
        tp = &ts;
      }
      if (ppoll(fds_.data(), fds_.size(), tp, nullptr) < 0 && errno != EINTR) {
        std::perror("ppoll");
        return;
      }
      now = nowNs();
      if (fds_[0].revents & POLLIN) accept(now);
      for (size_t i = 0; i < conns_.size(); i++) {
        Conn& c = *conns_[i];
        short cr = fds_[1 + 2 * i].revents, sr = fds_[2 + 2 * i].revents;
        if (cr & (POLLIN | POLLHUP | POLLERR)) receive(c, c.up, now, buf);
        if (sr & (POLLIN | POLLHUP | POLLERR)) receive(c, c.down, now, buf);
      }
    }
  }

 private:
  void accept(int64_t now) {
    int cfd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) return;
    int sfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(upstream_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sfd < 0 || ::connect(sfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect upstream");
      ::close(cfd);
      if (sfd >= 0) ::close(sfd);
      return;
    }
    for (int fd : {cfd, sfd}) nonblocking(fd), nodelay(fd);
    auto c = std::make_unique<Conn>();
    c->client = cfd;
    c->server = sfd;
    c->openAt = now + 2 * cfg_.delayNs;
    c->up = Direction{.from = cfd, .to = sfd, .link = &up_, .queue = {}, .credits = {}};
    c->down = Direction{.from = sfd, .to = cfd, .link = &down_, .queue = {}, .credits = {}};
    conns_.push_back(std::move(c));
  }

  void watch(const Direction& d, int64_t now, short& fromEvents, short& toEvents) {
    if (!d.readEOF && d.inFlight < cfg_.window) fromEvents |= POLLIN;
    if (!d.queue.empty() && d.queue.front().arrive <= now) toEvents |= POLLOUT;
  }

  // Reads what the window allows from the sender and puts it on the link.
  void receive(Conn& c, Direction& d, int64_t now, std::vector<char>& buf) {
    if (d.readEOF || c.dead || d.inFlight >= cfg_.window) return;
    size_t room = std::min(buf.size(), cfg_.window - d.inFlight);
    ssize_t n = ::read(d.from, buf.data(), room);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      c.dead = true;  // a reset: both sides go
      return;
    }
    int64_t start = std::max(now, d.link->freeAt);
    if (&d == &c.up) start = std::max(start, c.openAt);
    if (n == 0) {
      d.readEOF = true;
      d.queue.push_back({start + cfg_.delayNs, {}});
      return;
    }
    d.link->freeAt = start + int64_t(double(n) * cfg_.nsPerByte);
    d.queue.push_back({d.link->freeAt + cfg_.delayNs, std::string(buf.data(), size_t(n))});
    d.inFlight += size_t(n);
  }

  // Hands the arrived segments to the receiver, as far as it takes them.
  void deliver(Conn& c, Direction& d, int64_t now, int64_t& wake) {
    while (!c.dead && !d.queue.empty()) {
      Segment& s = d.queue.front();
      if (s.arrive > now) {
        wake = std::min(wake, s.arrive);
        return;
      }
      if (s.data.empty()) {
        ::shutdown(d.to, SHUT_WR);
        d.closed = true;
        d.queue.pop_front();
        continue;
      }
      ssize_t n = ::send(d.to, s.data.data() + s.written, s.data.size() - s.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) c.dead = true;
        return;  // POLLOUT says when it takes more
      }
      s.written += size_t(n);
      if (s.written < s.data.size()) return;
      d.credits.push_back({now + cfg_.delayNs, s.data.size()});
      wake = std::min(wake, d.credits.back().at);
      d.queue.pop_front();
    }
  }

  void returnCredits(Direction& d, int64_t now, int64_t& wake) {
    while (!d.credits.empty() && d.credits.front().at <= now) {
      d.inFlight -= d.credits.front().bytes;
      d.credits.pop_front();
    }
    if (!d.credits.empty()) wake = std::min(wake, d.credits.front().at);
  }

  Config cfg_;
  int listen_;
  int upstream_;
  Link up_, down_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<pollfd> fds_;
};

int usage() {
  std::fprintf(stderr, "usage: wan_proxy [--delay-ms MS] [--rate-mbit MBIT] [--window-kb KB]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    double v = std::atof(argv[++i]);
    if (v <= 0) return usage();
    if (a == "--delay-ms")
      cfg.delayNs = int64_t(v * 1e6);
    else if (a == "--rate-mbit")
      cfg.nsPerByte = 8e9 / (v * 1e6);
    else if (a == "--window-kb")
      cfg.window = size_t(v * 1024);
    else
      return usage();
  }
  std::signal(SIGPIPE, SIG_IGN);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening on %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  std::string line;
  if (!std::getline(std::cin, line)) return usage();
  int upstream = std::atoi(line.c_str());
  if (upstream <= 0 || upstream > 65535) return usage();
  nonblocking(lfd);
  Proxy(cfg, lfd, upstream).run();
}
