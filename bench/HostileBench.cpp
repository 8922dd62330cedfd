// The server-wide budget against peers that hold it, at full size:
//   trickle   40 connections each send 7 MiB of an 8 MiB frame, then 1 byte every 5 s; a
//             bystander connects and makes one small call every second. Prints how many of its
//             calls were answered and how long they took, and when the trickling connections
//             were dropped.
//   flood     100 clients pipeline encodeTicket requests with 34 KiB replies and never read one.
//             Prints the server's resident memory, the peak too, against its budget and 64 MiB.
//
//   mervalox_bench_hostile [trickle|flood|both] [--seconds N] [--server PATH]   (default: both, 60 s)
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "ChildProcess.h"
#include "RawPeer.h"
#include "Workload.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace {

using namespace mervalox_bench;
using mervalox::testing::AppendRequestFrame;
using mervalox::testing::CallMessage;
using mervalox::testing::IdAtFront;
using mervalox::testing::PeakResidentKilobytes;
using mervalox::testing::RequestFrameHeader;
using mervalox::testing::ResidentKilobytes;
using mervalox::testing::TextBytes;
using mervalox::testing::WriteWhileTaken;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kModuleId = 1;  // "mervalox", the first of the list
constexpr std::int32_t kConnect = 0, kRegister = 3, kEncodeTicket = 6;
constexpr std::uint32_t kMiB = 1u << 20;

// One small call of a fresh connection; its time in ms, or a negative number if it failed.
double BystanderCall() {
  const auto start = Clock::now();
  const auto server = IJdfEncoderServer::Connect();
  const auto session = server ? server->registerEncoderClient("bystander") : nullptr;
  std::string output;
  if (!session || !session->encodeTicket(InputText(), TypicalSettings(), output))
    return -MillisecondsSince(start);
  return MillisecondsSince(start);
}

// The sockets of `fds` the server has closed.
int HungUp(const std::vector<int>& fds) {
  int closed = 0;
  for (const int fd : fds) {
    pollfd wait{fd, POLLRDHUP, 0};
    closed += poll(&wait, 1, 0) == 1 && (wait.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
  }
  return closed;
}

void Trickle(const std::string& socketPath, std::chrono::seconds length) {
  constexpr int kConnections = 40;
  constexpr std::uint32_t kFrameBytes = 8 * kMiB;
  std::vector<std::unique_ptr<mervalox::testing::RawClient>> peers;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<mervalox::testing::RawClient>(socketPath, "MERVALOX", kServiceModules));
    if (!peers.back()->Greeted() || !peers.back()->SendBytes(RequestFrameHeader(kFrameBytes, 1))) {
      std::fprintf(stderr, "trickling connection %d was not taken\n", i);
      std::exit(1);
    }
    fds.push_back(peers.back()->Fd());
  }
  const auto start = Clock::now();
  const std::size_t taken = WriteWhileTaken(fds, std::vector<std::uint8_t>(7 * kMiB, 'p'), false, 1s, 60s);
  std::printf("trickle: %d connections took %.1f MiB of 7 MiB each of an 8 MiB frame in %.0f ms\n",
              kConnections, static_cast<double>(taken) / kMiB, MillisecondsSince(start));
  std::vector<double> answered;
  int failed = 0;
  double allDroppedAt = -1;
  auto nextByte = Clock::now() + 5s;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    const auto second = Clock::now() + 1s;
    const double took = BystanderCall();
    if (took >= 0)
      answered.push_back(took);
    else
      ++failed;
    if (Clock::now() >= nextByte) {
      for (const int fd : fds) send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      nextByte += 5s;
    }
    if (allDroppedAt < 0 && HungUp(fds) == kConnections) allDroppedAt = MillisecondsSince(start);
    std::this_thread::sleep_until(second);
  }
  std::sort(answered.begin(), answered.end());
  std::printf("trickle: bystander calls in %lld s: %zu answered, %d failed",
              static_cast<long long>(length.count()), answered.size(), failed);
  if (!answered.empty())
    std::printf("; ms: median %.1f, longest %.1f (target: within 100)", answered[answered.size() / 2],
                answered.back());
  std::printf("\ntrickle: trickling connections dropped: %d of %d", HungUp(fds), kConnections);
  if (allDroppedAt >= 0) std::printf(", the last %.1f s after the frames began", allDroppedAt / 1000);
  std::printf("\n");
}

void Flood(const std::string& socketPath, pid_t server) {
  constexpr int kClients = 100;
  constexpr std::size_t kReplyBytes = 34 * 1024;
  const char* budgetSetting = std::getenv("MERVALOX_SERVER_BUDGET_BYTES");
  const double budgetMiB = budgetSetting ? std::atof(budgetSetting) / kMiB : 256;
  const long residentBefore = ResidentKilobytes(server).value_or(-1);
  std::vector<std::unique_ptr<mervalox::testing::RawClient>> peers;
  std::vector<int> fds;
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(std::make_unique<mervalox::testing::RawClient>(socketPath, "MERVALOX", kServiceModules));
    auto& peer = *peers.back();
    const auto connected = peer.Greeted() ? peer.Call(CallMessage(0, 0, kConnect)) : std::nullopt;
    const auto registered =
        connected
            ? peer.Call(CallMessage(IdAtFront(connected->payload), kModuleId, kRegister, TextBytes("flood")))
            : std::nullopt;
    if (!registered) {
      std::fprintf(stderr, "flooding client %d has no session\n", i);
      std::exit(1);
    }
    fds.push_back(peer.Fd());
    if (burst.empty()) {
      // The session is the same object for everyone, with the same id on every connection.
      std::vector<std::uint8_t> body = TextBytes(kLargePrefix + std::to_string(kReplyBytes));
      using quorl::iface::pallondra::TicketSettingsMarshaller;
      auto settings = quorl::ipc::ByteStream::Create(
          static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(TypicalSettings())));
      TicketSettingsMarshaller::Encode(settings, TypicalSettings(), nullptr);
      body.insert(body.end(), settings->Data(), settings->Data() + settings->Size());
      const std::vector<std::uint8_t> request =
          CallMessage(IdAtFront(registered->payload), kModuleId, kEncodeTicket, body);
      for (std::uint64_t callId = 100; callId < 164; ++callId) AppendRequestFrame(burst, request, callId);
    }
  }
  const auto start = Clock::now();
  const std::size_t written = WriteWhileTaken(fds, burst, true, 1s, 120s);
  const long resident = ResidentKilobytes(server).value_or(-1);
  const double bystander = BystanderCall();
  std::printf(
      "flood: %d clients wrote %.0f requests in %.0f ms and read no reply; a bystander's call %s %.1f ms\n",
      kClients, static_cast<double>(written) / (static_cast<double>(burst.size()) / 64),
      MillisecondsSince(start), bystander >= 0 ? "was answered in" : "failed after",
      bystander >= 0 ? bystander : -bystander);
  std::printf(
      "flood: server VmRSS %.1f MiB (%.1f before), peak %.1f MiB; budget %.0f MiB, target below %.0f MiB\n",
      resident / 1024.0, residentBefore / 1024.0, PeakResidentKilobytes(server).value_or(-1) / 1024.0,
      budgetMiB, budgetMiB + 64);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = "both";
  std::chrono::seconds length{60};
  std::string serverPath =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "mervalox_bench_server").string();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "trickle" || option == "flood" || option == "both")
      what = option;
    else if (option == "--seconds" && i + 1 < argc)
      length = std::chrono::seconds(std::atoi(argv[++i]));
    else if (option == "--server" && i + 1 < argc)
      serverPath = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: mervalox_bench_hostile [trickle|flood|both] [--seconds N] [--server PATH]\n");
      return 2;
    }
  }
  RaiseDescriptorLimit();
  // A bystander that is never answered fails at this deadline rather than waiting for ever.
  setenv("MERVALOX_CALL_TIMEOUT_MS", "5000", 0);
  // The server drops every trickling peer with a record; the figures below say so once.
  setenv("MERVALOX_RECORDS", "off", 0);

  PrivateDirectory directory;
  const std::string runtimeDirectory = UsePrivateRuntimeDirectory(directory);
  for (const char* scenario : {"trickle", "flood"}) {
    if (what != "both" && what != scenario) continue;
    // A server of its own for each, with the default settings.
    ServerProcess server(serverPath, runtimeDirectory, {"MERVALOX_CALL_TIMEOUT_MS="});
    if (!server.WaitUntilReady(std::chrono::seconds(10))) {
      std::fprintf(stderr, "the bench server %s did not get ready within 10 s\n", serverPath.c_str());
      return 1;
    }
    const std::string socketPath = runtimeDirectory + "/MERVALOX.sock";
    if (std::string(scenario) == "trickle")
      Trickle(socketPath, length);
    else
      Flood(socketPath, server.Pid());
  }
  return 0;
}
