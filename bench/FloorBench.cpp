// What the waiting for bytes costs by itself, with no library: the raw baseline's ping-pong (the
// encodeTicket request and reply sizes, one thread per connection on each side, connections of a
// socketpair) with the server waiting in a blocking `recv`, in Asio's reactor (`async_read_some`
// on an io_context of the thread's own, as a lane of the library's server runs) or in an `epoll`
// loop of its own, and the client waiting in a blocking `recv` or in `poll` and then `recv`, as
// the library's client does. Each is printed against the blocking pair with the same number of
// threads: what a transport built on that machinery can reach on this machine before it does any
// work of its own. The cases take turns, so that all see the same machine.
//
//   mervalox_bench_floor [--rounds N] [--calls N]
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Workload.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class ServerWait { kBlockingRecv, kAsioReadSome, kOwnEpoll };
enum class ClientWait { kBlockingRecv, kPollThenRecv };

struct Case {
  ServerWait server;
  ClientWait client;
  int threads;
  const char* name;
};

constexpr std::array kCases{
    Case{ServerWait::kBlockingRecv, ClientWait::kBlockingRecv, 1, "blocking recv / blocking recv"},
    Case{ServerWait::kAsioReadSome, ClientWait::kBlockingRecv, 1, "Asio async_read_some / blocking recv"},
    Case{ServerWait::kAsioReadSome, ClientWait::kPollThenRecv, 1, "Asio async_read_some / poll, recv"},
    Case{ServerWait::kOwnEpoll, ClientWait::kPollThenRecv, 1, "own epoll loop / poll, recv"},
    Case{ServerWait::kBlockingRecv, ClientWait::kBlockingRecv, 8, "blocking recv / blocking recv"},
    Case{ServerWait::kAsioReadSome, ClientWait::kBlockingRecv, 8, "Asio async_read_some / blocking recv"},
    Case{ServerWait::kAsioReadSome, ClientWait::kPollThenRecv, 8, "Asio async_read_some / poll, recv"},
    Case{ServerWait::kOwnEpoll, ClientWait::kPollThenRecv, 8, "own epoll loop / poll, recv"},
};

struct Figures {
  double p50Micros = 0;
  double callsPerSecond = 0;
  double cpuMicrosPerCall = 0;  // both processes
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mervalox_bench_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool ReadExactly(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, data, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    data += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Answers every whole request in `buffer[0, have)` and keeps the rest at its front. Each caller
// has one call out at a time, so a reply never finds the socket full.
void AnswerWhole(int fd, std::vector<std::uint8_t>& buffer, std::size_t& have,
                 const std::vector<std::uint8_t>& reply, std::size_t requestBytes) {
  std::size_t at = 0;
  for (; have - at >= requestBytes; at += requestBytes) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  std::memmove(buffer.data(), buffer.data() + at, have - at);
  have -= at;
}

void ServeBlocking(int fd, std::size_t requestBytes, const std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> request(requestBytes);
  while (ReadExactly(fd, request.data(), requestBytes)) send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

void ServeOwnEpoll(int fd, std::size_t requestBytes, const std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t have = 0;
  const int events = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wanted{};
  wanted.events = EPOLLIN | EPOLLET;
  if (events < 0 || epoll_ctl(events, EPOLL_CTL_ADD, fd, &wanted) != 0) Fail("epoll");
  for (;;) {
    epoll_event ready{};
    if (epoll_wait(events, &ready, 1, -1) < 0) continue;
    // Edge-triggered: read until the socket is empty.
    for (;;) {
      const ssize_t got = recv(fd, buffer.data() + have, buffer.size() - have, MSG_DONTWAIT);
      if (got == 0) return;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) return;
      have += static_cast<std::size_t>(got);
      AnswerWhole(fd, buffer, have, reply, requestBytes);
    }
  }
}

class AsioEcho {
 public:
  AsioEcho(asio::io_context& io, int fd, std::size_t requestBytes, const std::vector<std::uint8_t>& reply)
      : socket_(io), requestBytes_(requestBytes), reply_(reply) {
    socket_.assign(asio::local::stream_protocol(), fd);
    socket_.non_blocking(true);
  }
  void Read() {
    socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            [this](const std::error_code& error, std::size_t got) {
                              if (error) return;
                              have_ += got;
                              AnswerWhole(socket_.native_handle(), buffer_, have_, reply_, requestBytes_);
                              Read();
                            });
  }

 private:
  asio::local::stream_protocol::socket socket_;
  std::size_t requestBytes_;
  const std::vector<std::uint8_t>& reply_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t have_ = 0;
};

void ServeAsio(int fd, std::size_t requestBytes, const std::vector<std::uint8_t>& reply) {
  asio::io_context io(1);
  AsioEcho echo(io, fd, requestBytes, reply);
  echo.Read();
  io.run();
}

// One round trip on `fd`; false when the server has gone.
bool Call(int fd, ClientWait wait, const std::vector<std::uint8_t>& request,
          std::vector<std::uint8_t>& reply) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  if (wait == ClientWait::kBlockingRecv) return ReadExactly(fd, reply.data(), reply.size());
  for (std::size_t got = 0; got < reply.size();) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
    const ssize_t n = recv(fd, reply.data() + got, reply.size() - got, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `calls` round trips on each of `c.threads` connections, the server in a forked process.
Figures Measure(const Case& c, int calls) {
  const std::size_t requestBytes = mervalox_bench::RequestBytes();
  const std::vector<std::uint8_t> reply(mervalox_bench::ReplyBytes(), 'r');
  std::vector<int> clientEnds, serverEnds;
  for (int i = 0; i < c.threads; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
    clientEnds.push_back(pair[0]);
    serverEnds.push_back(pair[1]);
  }
  // Forked while this process has no other thread.
  const pid_t server = fork();
  if (server < 0) Fail("fork");
  if (server == 0) {
    for (const int fd : clientEnds) close(fd);
    std::vector<std::thread> threads;
    for (const int fd : serverEnds)
      threads.emplace_back([&c, fd, requestBytes, &reply] {
        switch (c.server) {
          case ServerWait::kBlockingRecv:
            return ServeBlocking(fd, requestBytes, reply);
          case ServerWait::kAsioReadSome:
            return ServeAsio(fd, requestBytes, reply);
          case ServerWait::kOwnEpoll:
            return ServeOwnEpoll(fd, requestBytes, reply);
        }
      });
    for (std::thread& thread : threads) thread.join();
    _exit(0);
  }
  for (const int fd : serverEnds) close(fd);

  std::vector<std::vector<std::int64_t>> nanos(static_cast<std::size_t>(c.threads));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < c.threads; ++i)
    callers.emplace_back([&, i] {
      const std::vector<std::uint8_t> request(requestBytes, 'q');
      std::vector<std::uint8_t> answer(reply.size());
      auto& mine = nanos[static_cast<std::size_t>(i)];
      mine.reserve(static_cast<std::size_t>(calls));
      for (int k = 0; k < calls; ++k) {
        const auto begun = Clock::now();
        if (!Call(clientEnds[static_cast<std::size_t>(i)], c.client, request, answer))
          Fail("the echo process went away");
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count());
      }
    });
  for (std::thread& caller : callers) caller.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  for (const int fd : clientEnds) close(fd);
  int status = 0;
  rusage serverUsage{};
  if (wait4(server, &status, 0, &serverUsage) != server) Fail("wait4");

  std::vector<std::int64_t> all;
  for (const auto& mine : nanos) all.insert(all.end(), mine.begin(), mine.end());
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
  const double total = static_cast<double>(calls) * c.threads;
  return {static_cast<double>(all[all.size() / 2]) / 1000.0, total / seconds,
          (CpuSeconds(after) - CpuSeconds(before) + CpuSeconds(serverUsage)) / total * 1e6};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Spread(const std::vector<double>& v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f..%.2f)", Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

int Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < 1 || value > 10'000'000) {
    std::fprintf(
        stderr,
        "mervalox_bench_floor: not a count: %s\nusage: mervalox_bench_floor [--rounds N] [--calls N]\n",
        text);
    std::exit(2);
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int calls = 10'000;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if ((option == "--rounds" || option == "--calls") && i + 1 < argc) {
      (option == "--rounds" ? rounds : calls) = Number(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "mervalox_bench_floor: unknown option %s\nusage: mervalox_bench_floor [--rounds N] [--calls N]\n",
          option.c_str());
      return 2;
    }
  }
  // Per case, per round: the figures' ratios to the blocking pair with as many threads, in the
  // same round.
  std::vector<std::array<std::vector<double>, 3>> ratios(kCases.size());
  std::vector<Figures> blocking[2];  // the blocking pair's own figures, 1 and 8 threads
  for (int round = 0; round < rounds; ++round) {
    std::fprintf(stderr, "round %d of %d...\n", round + 1, rounds);
    std::vector<Figures> figures;
    for (const Case& c : kCases) figures.push_back(Measure(c, calls));
    blocking[0].push_back(figures[0]);
    blocking[1].push_back(figures[4]);
    for (std::size_t i = 0; i < kCases.size(); ++i) {
      const Figures& base = figures[kCases[i].threads == 1 ? 0 : 4];
      ratios[i][0].push_back(figures[i].p50Micros / base.p50Micros);
      ratios[i][1].push_back(figures[i].callsPerSecond / base.callsPerSecond);
      ratios[i][2].push_back(figures[i].cpuMicrosPerCall / base.cpuMicrosPerCall);
    }
  }
  std::printf(
      "the raw ping-pong (request %u bytes, reply %u bytes) by how each side waits, against both waiting in "
      "recv; %u cores; %d rounds of %d calls a connection, median (lowest..highest)\n",
      mervalox_bench::RequestBytes(), mervalox_bench::ReplyBytes(), std::thread::hardware_concurrency(),
      rounds, calls);
  std::printf("%-8s %-38s %-20s %-20s %-20s\n", "threads", "server / client", "p50", "calls/s",
              "CPU per call");
  for (std::size_t i = 0; i < kCases.size(); ++i)
    std::printf("%-8d %-38s %-20s %-20s %-20s\n", kCases[i].threads, kCases[i].name,
                Spread(ratios[i][0]).c_str(), Spread(ratios[i][1]).c_str(), Spread(ratios[i][2]).c_str());
  for (const auto& pair : blocking) {
    std::vector<double> p50, perSecond, cpu;
    for (const Figures& f : pair) {
      p50.push_back(f.p50Micros);
      perSecond.push_back(f.callsPerSecond);
      cpu.push_back(f.cpuMicrosPerCall);
    }
    std::printf(
        "the blocking pair, %d thread(s): p50 %.1f us, %.0f calls/s, %.1f us of CPU per call (medians)\n",
        &pair == &blocking[0] ? 1 : 8, Median(p50), Median(perSecond), Median(cpu));
  }
  return 0;
}
