// One whole encodeTicket within one process, over the in-process transport's loopback pair: the
// proxy builds the request, the server's stub decodes it and calls the implementation, the reply
// is built and decoded, all on the calling thread. What is left is the library's own cost and
// its allocations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "AllocationCounter.h"
#include "Workload.h"
#include "quorl/ipc/Transport.h"

namespace {

using namespace mervalox_bench;

struct InProcessService {
  InProcessService() {
    quorl::ipc::SetTransport(quorl::ipc::MakeInProcessTransport());
    FixedAnswerServer::Register();
    server = IJdfEncoderServer::Connect();
    if (server) session = server->registerEncoderClient("bench");
    if (!session) {
      std::fprintf(stderr, "in-process service gave no session\n");
      std::exit(1);
    }
  }

  std::shared_ptr<IJdfEncoderServer> server;
  std::shared_ptr<IJdfEncoderSession> session;
};

InProcessService& Service() {
  static InProcessService service;
  return service;
}

void BM_EncodeTicket(benchmark::State& state) {
  IJdfEncoderSession& session = *Service().session;
  const std::string& input = InputText();
  const TicketSettings& settings = TypicalSettings();
  std::string output;
  // The first call may fill lazily made state; it is not counted.
  session.encodeTicket(input, settings, output);

  const AllocationCounts before = ThreadAllocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(session.encodeTicket(input, settings, output));
    benchmark::ClobberMemory();
  }
  const AllocationCounts used = ThreadAllocations() - before;
  const auto calls = static_cast<double>(state.iterations());
  state.counters["allocs"] = static_cast<double>(used.streams + used.others) / calls;
  state.counters["stream_allocs"] = static_cast<double>(used.streams) / calls;
  state.counters["other_allocs"] = static_cast<double>(used.others) / calls;
  state.counters["alloc_bytes"] = static_cast<double>(used.bytes) / calls;
  if (output != OutputText()) state.SkipWithError("the reply's output text is not the fixed answer");
}
BENCHMARK(BM_EncodeTicket);

// Lists the allocations of one call after a first one, in order, so that a change in them shows
// what it was.
void PrintAllocationsOfOneCall() {
  IJdfEncoderSession& session = *Service().session;
  std::string output;
  session.encodeTicket(InputText(), TypicalSettings(), output);
  RecordedAllocation noted[kMaxRecorded];
  StartRecording();
  session.encodeTicket(InputText(), TypicalSettings(), output);
  const std::size_t n = StopRecording(noted);
  std::printf("allocations of one call (%zu):", n);
  for (std::size_t i = 0; i < n; ++i)
    std::printf(" %zu%s", noted[i].bytes, noted[i].stream ? "(stream)" : "");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintAllocationsOfOneCall();
  benchmark::Shutdown();
  Service().session.reset();
  Service().server.reset();
  FixedAnswerServer::Unregister();
  return 0;
}
