#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

// Timing loops shared by the cross-process benchmark's two sides, so that both are measured
// the same way.
namespace mervalox_bench {

using Clock = std::chrono::steady_clock;

// One round trip; a caller made for one thread.
using CallOnce = std::function<void()>;

struct Latency {
  double p50Micros = 0;
  double p99Micros = 0;
};

// Times `calls` round trips of each caller one by one, after `warmUp` untimed ones, taking
// turns every `chunk` calls so that all see the same machine.
inline std::vector<Latency> MeasureLatencies(const std::vector<CallOnce>& callers, int warmUp, int calls,
                                             int chunk = 500) {
  for (int i = 0; i < warmUp; ++i)
    for (const CallOnce& caller : callers) caller();
  std::vector<std::vector<std::int64_t>> nanos(callers.size());
  for (int done = 0; done < calls; done += chunk) {
    for (std::size_t which = 0; which < callers.size(); ++which) {
      for (int i = done; i < std::min(calls, done + chunk); ++i) {
        const auto start = Clock::now();
        callers[which]();
        nanos[which].push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      }
    }
  }
  std::vector<Latency> latencies;
  for (std::vector<std::int64_t>& v : nanos) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return static_cast<double>(v[static_cast<std::size_t>(q * (v.size() - 1))]) / 1000.0;
    };
    latencies.push_back(Latency{at(0.50), at(0.99)});
  }
  return latencies;
}

// CPU time, user and system, in seconds: of the calling process and of the server process.
struct CpuTime {
  double client = 0;
  double server = 0;
};
// The CPU time used so far by the processes a measurement is about.
using CpuClock = std::function<CpuTime()>;

struct Throughput {
  double callsPerSecond = 0;
  std::uint64_t calls = 0;
  CpuTime cpu;  // used over the same window as the calls
};

// Round trips of `callers.size()` threads calling at once for `window`, each thread with its own
// caller, and the CPU time `cpu` counts over that window. Each thread warms up first; the window
// opens once all are ready.
inline Throughput MeasureThroughput(const std::vector<CallOnce>& callers, std::chrono::milliseconds window,
                                    const CpuClock& cpu, int warmUp = 200) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> counts(callers.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int w = 0; w < warmUp; ++w) callers[i]();
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        callers[i]();
        ++n;
      }
      counts[i] = n;
    });
  }
  while (ready.load() < static_cast<int>(callers.size())) std::this_thread::yield();
  const CpuTime cpuBefore = cpu();
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(window);
  stop.store(true);
  for (auto& t : threads) t.join();
  const auto end = Clock::now();
  const CpuTime cpuAfter = cpu();
  Throughput result;
  for (auto n : counts) result.calls += n;
  result.callsPerSecond =
      static_cast<double>(result.calls) / std::chrono::duration<double>(end - start).count();
  result.cpu = {cpuAfter.client - cpuBefore.client, cpuAfter.server - cpuBefore.server};
  return result;
}

}  // namespace mervalox_bench
