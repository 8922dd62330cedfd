#include "JdfEchoService.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

namespace mervalox::testing::jdf_echo {
namespace {

std::atomic<long> liveSessions{0};
std::atomic<long> echoedCalls{0};

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::string probe;  // the client name Offer waits for
  bool probeArrived = false;
};
Gate& TheGate() {
  static Gate* gate = new Gate;  // serving threads may still use it while statics are destroyed
  return *gate;
}

class EchoSession final : public IJdfEncoderSession {
 public:
  EchoSession(void (*onHeld)()) : onHeld_(onHeld) { ++liveSessions; }
  ~EchoSession() override { --liveSessions; }

  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    if (input == kStats) {
      output = Stats(liveSessions.load(), echoedCalls.load());
      return true;
    }
    if (input == kHold) {
      if (onHeld_ != nullptr) onHeld_();
      Gate& gate = TheGate();
      std::unique_lock lock(gate.mutex);
      gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.released; });
    } else if (input.rfind(kSleep, 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(input.c_str() + sizeof kSleep - 1)));
    }
    ++echoedCalls;
    output = Echo(input, settings);
    return true;
  }

 private:
  void (*const onHeld_)();
};

}  // namespace

std::string Echo(const std::string& input, const TicketSettings& settings) {
  return input + "|" + settings.jobId + "|" + settings.jobName + "|" + std::to_string(settings.copies) + "|" +
         settings.media.sizeName + "|" + settings.pageRanges;
}

std::string Stats(long sessions, long calls) {
  return "sessions " + std::to_string(sessions) + " calls " + std::to_string(calls);
}

EchoServer::EchoServer(void (*onHeld)()) : onHeld_(onHeld) {}

std::shared_ptr<IJdfEncoderSession> EchoServer::registerEncoderClient(const std::string& clientName) {
  Gate& gate = TheGate();
  {
    std::lock_guard lock(gate.mutex);
    if (!gate.probe.empty() && clientName == gate.probe) gate.probeArrived = true;
  }
  return std::make_shared<EchoSession>(onHeld_);
}

bool EchoServer::Offer(const std::shared_ptr<EchoServer>& server) {
  Gate& gate = TheGate();
  std::random_device entropy;
  const std::string probe = "echo-server-probe-" + std::to_string(entropy()) + std::to_string(entropy());
  {
    std::lock_guard lock(gate.mutex);
    gate.probe = probe;
    gate.probeArrived = false;
  }
  RegisterServer(server);
  if (const std::shared_ptr<IJdfEncoderServer> self = Connect()) self->registerEncoderClient(probe);
  std::lock_guard lock(gate.mutex);
  gate.probe.clear();
  return gate.probeArrived;
}

void EchoServer::Withdraw() { UnregisterServer(); }

void ReleaseHeld() {
  Gate& gate = TheGate();
  std::lock_guard lock(gate.mutex);
  gate.released = true;
  gate.changed.notify_all();
}

}  // namespace mervalox::testing::jdf_echo
