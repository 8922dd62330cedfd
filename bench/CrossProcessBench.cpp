// encodeTicket from this process to a server process over the default (Unix-socket) transport,
// measured beside a raw socket ping-pong of the same sizes. Prints one table: every figure is
// the median of the runs, with the lowest and highest run beside it, and the goal beside each
// ratio that has one. CPU per call counts this process (getrusage) and the server process it
// calls (/proc/<pid>/stat) over the same windows as the throughput figures.
//
//   mervalox_bench_cross [--runs N] [--calls N] [--warmup N] [--window-ms N] [--server PATH]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "BenchProcesses.h"
#include "Harness.h"
#include "ProcessCpu.h"
#include "RawSocket.h"
#include "Workload.h"

namespace {

using namespace mervalox_bench;

struct Options {
  int runs = 3;
  int calls = 20000;
  int warmUp = 2000;
  std::chrono::milliseconds window{1500};
  std::string serverPath;
};

[[noreturn]] void Usage(const char* problem) {
  std::fprintf(stderr,
               "%s\nusage: mervalox_bench_cross [--runs N] [--calls N] [--warmup N] [--window-ms N] "
               "[--server PATH]\n",
               problem);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  o.serverPath = (self.parent_path() / "mervalox_bench_server").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("missing value after " + arg).c_str());
    const char* value = argv[++i];
    auto number = [&] {
      const int n = std::atoi(value);
      if (n <= 0) Usage((arg + " needs a positive number").c_str());
      return n;
    };
    if (arg == "--runs")
      o.runs = number();
    else if (arg == "--calls")
      o.calls = number();
    else if (arg == "--warmup")
      o.warmUp = number();
    else if (arg == "--window-ms")
      o.window = std::chrono::milliseconds(number());
    else if (arg == "--server")
      o.serverPath = value;
    else
      Usage(("unknown option " + arg).c_str());
  }
  return o;
}

// CPU time, user and system, this process has used so far, in seconds.
double OwnCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time, user and system, process `pid` has used so far, all its threads, in seconds.
double ProcessCpuSeconds(pid_t pid) {
  return static_cast<double>(mervalox::testing::CpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU clock of this process together with the server process `pid`.
CpuClock BothSides(pid_t pid) {
  return [pid] { return CpuTime{OwnCpuSeconds(), ProcessCpuSeconds(pid)}; };
}

// One client connection with its own session.
struct OurClient {
  std::shared_ptr<IJdfEncoderServer> server;
  std::shared_ptr<IJdfEncoderSession> session;
  std::string output;

  static std::unique_ptr<OurClient> Connect() {
    auto c = std::make_unique<OurClient>();
    c->server = IJdfEncoderServer::Connect();
    if (c->server) c->session = c->server->registerEncoderClient("bench");
    if (!c->session) {
      std::fprintf(stderr, "cannot reach the bench server's session\n");
      std::exit(1);
    }
    return c;
  }
};

void CallSession(IJdfEncoderSession& session, std::string& output) {
  if (!session.encodeTicket(InputText(), TypicalSettings(), output) || output.size() != kOutputBytes) {
    std::fprintf(stderr, "encodeTicket failed\n");
    std::exit(1);
  }
}

// CPU per call, in microseconds, of each side.
struct CallCpu {
  double client = 0;
  double server = 0;
  double Total() const { return client + server; }
};

// Calls and CPU summed over the slices of one figure.
struct Tally {
  double rate = 0;
  std::uint64_t calls = 0;
  CpuTime cpu;

  void Add(const Throughput& t, int slices) {
    rate += t.callsPerSecond / slices;
    calls += t.calls;
    cpu.client += t.cpu.client;
    cpu.server += t.cpu.server;
  }
  CallCpu PerCall() const {
    const double n = calls > 0 ? static_cast<double>(calls) : 1;
    return {cpu.client * 1e6 / n, cpu.server * 1e6 / n};
  }
};

struct RunFigures {
  Latency raw, ours, rawSpinning;
  std::vector<double> rawThroughput, ourThroughput;  // per thread count
  std::vector<CallCpu> rawCpu, ourCpu;               // per thread count
  double sharedThroughput = 0;                       // 8 threads, one connection
  CallCpu sharedCpu;
  double mixedThroughput = 0;  // the same, 1 call in 100 blocking kMixedBlockMs
  Latency sameConnectionDuringBlock, otherConnectionDuringBlock;  // beside a request that blocks
  double sameConnectionLongest = 0, otherConnectionLongest = 0;   // microseconds
};

const std::vector<int> kThreadCounts{1, 4, 8};
constexpr int kSlices = 4;
constexpr int kSharedThreads = 8;
constexpr int kBlockMs = 2000;    // the request that blocks while others call
constexpr int kMixedBlockMs = 2;  // 1 call in kMixedEvery of the shared connection's blocks this long
constexpr int kMixedEvery = 100;

// Calls `session` one after another until `done`, timing each; their p50 and p99 and the longest.
struct TimedCalls {
  Latency latency;
  double longestMicros = 0;
};
TimedCalls CallUntil(IJdfEncoderSession& session, const std::atomic<bool>& done) {
  std::vector<std::int64_t> nanos;
  std::string output;
  while (!done.load()) {
    const auto start = Clock::now();
    CallSession(session, output);
    nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  TimedCalls timed;
  if (nanos.empty()) return timed;
  std::sort(nanos.begin(), nanos.end());
  auto at = [&](double q) {
    return static_cast<double>(nanos[static_cast<std::size_t>(q * static_cast<double>(nanos.size() - 1))]) /
           1000.0;
  };
  timed.latency = {at(0.50), at(0.99)};
  timed.longestMicros = static_cast<double>(nanos.back()) / 1000.0;
  return timed;
}

// One request that blocks for kBlockMs on a connection, and meanwhile calls on the same
// connection (another thread sharing its Connect) and on another connection.
void MeasureBesideABlockingRequest(RunFigures& f) {
  auto shared = OurClient::Connect();
  auto other = OurClient::Connect();
  std::atomic<bool> done{false};
  TimedCalls same, elsewhere;
  std::thread sameCaller([&] { same = CallUntil(*shared->session, done); });
  std::thread otherCaller([&] { elsewhere = CallUntil(*other->session, done); });
  std::string output;
  const std::string block = kBlockPrefix + std::to_string(kBlockMs);
  if (!shared->session->encodeTicket(block, TypicalSettings(), output)) {
    std::fprintf(stderr, "the blocking request failed\n");
    std::exit(1);
  }
  done = true;
  sameCaller.join();
  otherCaller.join();
  f.sameConnectionDuringBlock = same.latency;
  f.sameConnectionLongest = same.longestMicros;
  f.otherConnectionDuringBlock = elsewhere.latency;
  f.otherConnectionLongest = elsewhere.longestMicros;
}

// The processes the two sides' calls go to, for their CPU time.
struct Servers {
  std::string rawSocket;
  pid_t rawPid;
  std::string spinningSocket;
  pid_t ourPid;
};

// Raw and mervalox figures are taken one right after the other, so that both see the same load
// of a shared machine.
RunFigures Run(const Options& o, const Servers& servers) {
  RunFigures f;
  const CpuClock rawCpu = BothSides(servers.rawPid);
  const CpuClock ourCpu = BothSides(servers.ourPid);
  {
    RawClient raw(servers.rawSocket, RequestBytes(), ReplyBytes());
    RawClient spinning(servers.spinningSocket, RequestBytes(), ReplyBytes(), true);
    auto ours = OurClient::Connect();
    const std::vector<Latency> latencies = MeasureLatencies(
        {[&] { raw.Call(); }, [&] { CallSession(*ours->session, ours->output); }, [&] { spinning.Call(); }},
        o.warmUp, o.calls);
    f.raw = latencies[0];
    f.ours = latencies[1];
    f.rawSpinning = latencies[2];
  }
  for (int threads : kThreadCounts) {
    std::vector<std::unique_ptr<RawClient>> raws;
    std::vector<std::unique_ptr<OurClient>> ours;
    std::vector<CallOnce> rawCallers;
    std::vector<CallOnce> ourCallers;
    for (int i = 0; i < threads; ++i) {
      raws.push_back(std::make_unique<RawClient>(servers.rawSocket, RequestBytes(), ReplyBytes()));
      rawCallers.push_back([c = raws.back().get()] { c->Call(); });
      ours.push_back(OurClient::Connect());
      ourCallers.push_back([c = ours.back().get()] { CallSession(*c->session, c->output); });
    }
    // In alternating slices, so that a burst of load elsewhere falls on both alike.
    Tally raw;
    Tally our;
    for (int slice = 0; slice < kSlices; ++slice) {
      std::fprintf(stderr, "  raw, %d thread(s)\n", threads);
      raw.Add(MeasureThroughput(rawCallers, o.window / kSlices, rawCpu), kSlices);
      std::fprintf(stderr, "  mervalox, %d thread(s)\n", threads);
      our.Add(MeasureThroughput(ourCallers, o.window / kSlices, ourCpu), kSlices);
    }
    f.rawThroughput.push_back(raw.rate);
    f.ourThroughput.push_back(our.rate);
    f.rawCpu.push_back(raw.PerCall());
    f.ourCpu.push_back(our.PerCall());
  }
  {
    auto shared = OurClient::Connect();
    std::vector<std::string> outputs(kSharedThreads);
    std::vector<CallOnce> callers;
    for (int i = 0; i < kSharedThreads; ++i)
      callers.push_back([&, i] { CallSession(*shared->session, outputs[static_cast<std::size_t>(i)]); });
    std::fprintf(stderr, "  mervalox, %d threads on one connection\n", kSharedThreads);
    Tally tally;
    tally.Add(MeasureThroughput(callers, o.window, ourCpu), 1);
    f.sharedThroughput = tally.rate;
    f.sharedCpu = tally.PerCall();

    // The same callers, each making 1 call in kMixedEvery one that blocks for kMixedBlockMs.
    const std::string block = kBlockPrefix + std::to_string(kMixedBlockMs);
    std::vector<int> made(kSharedThreads, 0);
    std::vector<CallOnce> mixed;
    for (int i = 0; i < kSharedThreads; ++i)
      mixed.push_back([&, i] {
        std::string& output = outputs[static_cast<std::size_t>(i)];
        if (++made[static_cast<std::size_t>(i)] % kMixedEvery == 0) {
          if (!shared->session->encodeTicket(block, TypicalSettings(), output)) std::exit(1);
        } else {
          CallSession(*shared->session, output);
        }
      });
    std::fprintf(stderr, "  mervalox, %d threads on one connection, 1 call in %d blocking %d ms\n",
                 kSharedThreads, kMixedEvery, kMixedBlockMs);
    f.mixedThroughput = MeasureThroughput(mixed, o.window, ourCpu).callsPerSecond;
  }
  std::fprintf(stderr, "  mervalox, calls beside a request blocking %d ms\n", kBlockMs);
  MeasureBesideABlockingRequest(f);
  return f;
}

// The median of some runs with the lowest and highest.
struct Spread {
  double median, low, high;
};

Spread Of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

template <typename Get>
Spread Across(const std::vector<RunFigures>& runs, Get get) {
  std::vector<double> values;
  for (const RunFigures& r : runs) values.push_back(get(r));
  return Of(values);
}

std::string Show(const Spread& s, const char* format) {
  char median[32], low[32], high[32], text[128];
  std::snprintf(median, sizeof median, format, s.median);
  std::snprintf(low, sizeof low, format, s.low);
  std::snprintf(high, sizeof high, format, s.high);
  std::snprintf(text, sizeof text, "%s (%s..%s)", median, low, high);
  return text;
}

void Row(const char* name, const std::string& ours, const std::string& raw, const std::string& ratio,
         const char* target = "") {
  std::printf("%-58s %-28s %-28s %-20s %s\n", name, ours.c_str(), raw.c_str(), ratio.c_str(), target);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  PrivateDirectory directory;
  // Forked before this process starts any thread.
  RawEchoServer echo(directory.Path() + "/raw.sock", RequestBytes(), ReplyBytes());
  RawEchoServer spinningEcho(directory.Path() + "/raw-spinning.sock", RequestBytes(), ReplyBytes(), true);

  const std::string runtimeDirectory = UsePrivateRuntimeDirectory(directory);
  ServerProcess server(o.serverPath, runtimeDirectory);
  if (!server.WaitUntilReady(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the bench server %s did not get ready within 10 s\n", o.serverPath.c_str());
    return 1;
  }
  // For a profiler to attach to.
  std::fprintf(stderr, "bench server pid %d, raw echo pid %d, spinning raw echo pid %d\n",
               static_cast<int>(server.Pid()), static_cast<int>(echo.Pid()),
               static_cast<int>(spinningEcho.Pid()));

  std::vector<RunFigures> runs;
  for (int i = 0; i < o.runs; ++i) {
    std::fprintf(stderr, "run %d of %d...\n", i + 1, o.runs);
    runs.push_back(Run(o, {echo.SocketPath(), echo.Pid(), spinningEcho.SocketPath(), server.Pid()}));
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "encodeTicket across processes: request %u bytes, reply %u bytes; %u cores, load average %.1f; "
      "%d runs, median (lowest..highest)\n",
      RequestBytes(), ReplyBytes(), std::thread::hardware_concurrency(), load[0], o.runs);
  Row("", "mervalox", "raw socket", "mervalox/raw", "target");
  auto ratio = [&](auto ours, auto raw) {
    return Show(Across(runs, [&](const RunFigures& r) { return ours(r) / raw(r); }), "%.2f");
  };
  // The p50 and p99 rows of mervalox against the raw latency `baseline` picks.
  auto latencyRows = [&](Latency RunFigures::*baseline, bool withTarget) {
    for (double Latency::*quantile : {&Latency::p50Micros, &Latency::p99Micros}) {
      auto ours = [quantile](const RunFigures& r) { return r.ours.*quantile; };
      auto raw = [quantile, baseline](const RunFigures& r) { return (r.*baseline).*quantile; };
      const bool p50 = quantile == &Latency::p50Micros;
      Row(p50 ? "latency p50, us" : "latency p99, us", Show(Across(runs, ours), "%.1f"),
          Show(Across(runs, raw), "%.1f"), ratio(ours, raw), withTarget && p50 ? "<= 1.10" : "");
    }
  };
  latencyRows(&RunFigures::raw, true);
  for (std::size_t t = 0; t < kThreadCounts.size(); ++t) {
    const std::string name = "calls/s, " + std::to_string(kThreadCounts[t]) + " thread(s), own connections";
    Row(name.c_str(), Show(Across(runs, [t](auto& r) { return r.ourThroughput[t]; }), "%.0f"),
        Show(Across(runs, [t](auto& r) { return r.rawThroughput[t]; }), "%.0f"),
        ratio([t](auto& r) { return r.ourThroughput[t]; }, [t](auto& r) { return r.rawThroughput[t]; }),
        kThreadCounts[t] == 8 ? ">= 0.95" : "");
  }
  const std::size_t eight = kThreadCounts.size() - 1;
  Row("calls/s, 8 threads, one connection",
      Show(Across(runs, [](auto& r) { return r.sharedThroughput; }), "%.0f"),
      Show(Across(runs, [eight](auto& r) { return r.rawThroughput[eight]; }), "%.0f") + " *",
      ratio([](auto& r) { return r.sharedThroughput; }, [eight](auto& r) { return r.rawThroughput[eight]; }),
      ">= 0.90");

  // CPU per call of both processes over the throughput windows above: client and server apart
  // for one thread, their sum for each case.
  auto cpuRow = [&](const std::string& name, auto ours, auto raw, const char* target) {
    Row(name.c_str(), Show(Across(runs, ours), "%.1f"), Show(Across(runs, raw), "%.1f"), ratio(ours, raw),
        target);
  };
  cpuRow(
      "CPU per call, us, 1 thread, client", [](auto& r) { return r.ourCpu[0].client; },
      [](auto& r) { return r.rawCpu[0].client; }, "");
  cpuRow(
      "CPU per call, us, 1 thread, server", [](auto& r) { return r.ourCpu[0].server; },
      [](auto& r) { return r.rawCpu[0].server; }, "");
  for (std::size_t t = 0; t < kThreadCounts.size(); ++t)
    cpuRow(
        "CPU per call, us, " + std::to_string(kThreadCounts[t]) + " thread(s), both sides",
        [t](auto& r) { return r.ourCpu[t].Total(); }, [t](auto& r) { return r.rawCpu[t].Total(); },
        kThreadCounts[t] == 4 ? "" : "<= 1.15");
  cpuRow(
      "CPU per call, us, 8 threads, one connection", [](auto& r) { return r.sharedCpu.Total(); },
      [eight](auto& r) { return r.rawCpu[eight].Total(); }, "<= 1.15 *");
  std::printf("* raw sockets cannot share one connection between callers: against 8 raw connections\n");

  // Requests that block, against the same run's figures without them.
  std::printf("\nrequests that block, mervalox alone (median, lowest..highest):\n");
  Row("calls/s, 8 threads, one connection, 1 in 100 blocking 2 ms",
      Show(Across(runs, [](auto& r) { return r.mixedThroughput; }), "%.0f"),
      Show(Across(runs, [](auto& r) { return r.sharedThroughput; }), "%.0f") + " +",
      Show(Across(runs, [](auto& r) { return r.mixedThroughput / r.sharedThroughput; }), "%.2f"), ">= 0.80");
  // What the blocking calls' own waits leave, were nothing else held up by them: each thread's
  // kMixedEvery calls take their time at the unmixed rate and kMixedBlockMs more.
  auto unheld = [](const RunFigures& r) {
    const double plainSeconds = kMixedEvery * kSharedThreads / r.sharedThroughput;
    return plainSeconds / (plainSeconds + kMixedBlockMs / 1000.0);
  };
  Row("  the same ratio were only the blocking calls' own waits lost", "", "",
      Show(Across(runs, unheld), "%.2f"));
  Row("  ratio of the two above", "", "",
      Show(Across(runs, [&](auto& r) { return r.mixedThroughput / r.sharedThroughput / unheld(r); }),
           "%.2f"));
  auto duringRows = [&](const char* where, Latency RunFigures::*during, double RunFigures::*longest) {
    Row((std::string("beside a 2 s request, ") + where + ", p50 us").c_str(),
        Show(Across(runs, [&](auto& r) { return (r.*during).p50Micros; }), "%.1f"),
        Show(Across(runs, [](auto& r) { return r.ours.p50Micros; }), "%.1f") + " #", "");
    Row((std::string("beside a 2 s request, ") + where + ", p99 us").c_str(),
        Show(Across(runs, [&](auto& r) { return (r.*during).p99Micros; }), "%.1f"),
        Show(Across(runs, [](auto& r) { return r.ours.p99Micros; }), "%.1f") + " #", "");
    Row((std::string("beside a 2 s request, ") + where + ", longest us").c_str(),
        Show(Across(runs, [&](auto& r) { return r.*longest; }), "%.1f"), "", "", "delay < 1000");
  };
  duringRows("same connection", &RunFigures::sameConnectionDuringBlock, &RunFigures::sameConnectionLongest);
  duringRows("other connection", &RunFigures::otherConnectionDuringBlock,
             &RunFigures::otherConnectionLongest);
  std::printf("+ against the same 8 threads with no blocking call; # mervalox's own latency without one\n");
  std::printf(
      "\nthe same ping-pong with both raw ends reading without ever sleeping (a reference, no target):\n");
  latencyRows(&RunFigures::rawSpinning, false);
  return 0;
}
