// The encoder server and session that the test server processes offer, on POSIX and on Windows
// alike.
//
// registerEncoderClient("shared") hands out one session to everyone; any other name a new one.
//
// encodeTicket answers by its input:
//   "count"      the number of live session objects, as decimal text
//   "calls"      the number of tickets echoed so far, as decimal text
//   "sleep:N"    the input, after N milliseconds
//   "slow:N"     says "slow", then answers the input after N milliseconds
//   "throw"      throws, so the call gets no reply
//   "hold"       says "held", then answers the input once ReleaseHeldCalls is called (at most 30 s)
//   otherwise    "echo:" followed by the input, ":" and the settings' job id
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "mervalox/IJdfEncoderServer.h"

namespace mervalox::testing {

// Writes one line to the program's standard output, at once.
using SayLine = void (*)(const char* line);

namespace detail {
inline std::atomic<int> liveSessions{0};
inline std::atomic<long> echoedCalls{0};
inline std::mutex holdMutex;
inline std::condition_variable holdEnded;
inline bool holdReleased = false;
}  // namespace detail

// Lets every held call go, and every later "hold" answer at once.
inline void ReleaseHeldCalls() {
  {
    std::lock_guard lock(detail::holdMutex);
    detail::holdReleased = true;
  }
  detail::holdEnded.notify_all();
}

class EncoderTestSession final : public quorl::iface::mervalox::IJdfEncoderSession {
 public:
  explicit EncoderTestSession(SayLine say) : say_(say) { ++detail::liveSessions; }
  ~EncoderTestSession() override { --detail::liveSessions; }

  bool encodeTicket(const std::string& input, const quorl::iface::mervalox::TicketSettings& settings,
                    std::string& output) override {
    if (input == "count") {
      output = std::to_string(detail::liveSessions.load());
    } else if (input == "calls") {
      output = std::to_string(detail::echoedCalls.load());
    } else if (input.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(input.c_str() + 6)));
      output = input;
    } else if (input.rfind("slow:", 0) == 0) {
      say_("slow\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(input.c_str() + 5)));
      output = input;
    } else if (input == "throw") {
      throw std::runtime_error("the encoder failed on purpose");
    } else if (input == "hold") {
      say_("held\n");
      std::unique_lock lock(detail::holdMutex);
      detail::holdEnded.wait_for(lock, std::chrono::seconds(30), [] { return detail::holdReleased; });
      output = input;
    } else {
      ++detail::echoedCalls;
      output = "echo:" + input + ":" + settings.jobId;
    }
    return true;
  }

 private:
  SayLine say_;
};

class EncoderTestServer final : public quorl::iface::mervalox::IJdfEncoderServer {
 public:
  explicit EncoderTestServer(SayLine say) : say_(say) {}

  std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> registerEncoderClient(
      const std::string& clientName) override {
    if (clientName == "shared") {
      std::lock_guard lock(sharedMutex_);
      if (!shared_) shared_ = std::make_shared<EncoderTestSession>(say_);
      return shared_;
    }
    return std::make_shared<EncoderTestSession>(say_);
  }
  static void Offer(std::shared_ptr<IJdfEncoderServer> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }

 private:
  SayLine say_;
  std::mutex sharedMutex_;
  std::shared_ptr<quorl::iface::mervalox::IJdfEncoderSession> shared_;
};

}  // namespace mervalox::testing
