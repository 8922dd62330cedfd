#include "ServiceStatus.h"

#include <chrono>
#include <cstdlib>

#include "ServiceNotify.h"

namespace mervalox::apps {
namespace {

// At most one STATUS= a second, however busy the server: the manager shows the latest anyway.
constexpr auto kTellingInterval = std::chrono::seconds(1);
// How long the thread waits for a change before it looks again whether it should stop.
constexpr auto kIdleLook = std::chrono::seconds(60);

}  // namespace

std::string ServiceStatus::Text() const {
  std::lock_guard lock(mutex_);
  return "serving at " + where_ + ": sessions open " + std::to_string(sessionsOpen_) + ", tickets written " +
         std::to_string(written_) + ", refused " + std::to_string(refused_);
}

void ServiceStatus::Change(int sessions, int written, int refused) {
  {
    std::lock_guard lock(mutex_);
    sessionsOpen_ += sessions;
    written_ += static_cast<std::uint64_t>(written);
    refused_ += static_cast<std::uint64_t>(refused);
    ++changes_;
  }
  changed_.notify_one();
}

void ServiceStatus::StartTelling() {
  const char* manager = std::getenv("NOTIFY_SOCKET");
  if (manager == nullptr || *manager == '\0' || teller_.joinable()) return;
  Tell();
  teller_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    std::uint64_t told = changes_;
    while (!stopping_) {
      if (!changed_.wait_for(lock, kIdleLook, [&] { return stopping_ || changes_ != told; })) continue;
      if (stopping_) break;
      told = changes_;
      lock.unlock();
      Tell();
      lock.lock();
      // Changes meanwhile are told after the interval, together.
      changed_.wait_for(lock, kTellingInterval, [&] { return stopping_; });
    }
  });
}

void ServiceStatus::StopTelling() {
  if (!teller_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  teller_.join();
}

void ServiceStatus::Tell() { NotifyServiceManager("STATUS=" + Text()); }

}  // namespace mervalox::apps
