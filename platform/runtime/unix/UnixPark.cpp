// Where idle channels wait on POSIX: one epoll set, watched by one thread.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "UnixChannel.h"

namespace quorl::ipc::stream {
namespace {

// Level-triggered with EPOLLONESHOT: bytes that came before a channel was added, or between its
// last read and the adding, fire at once, and a channel fires once, after which the park lets it go.
constexpr std::uint32_t kParkedEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr int kEventsAtOnce = 64;
// The park's thread runs the wakes, which hand channels on or tear them down.
constexpr std::size_t kParkStackBytes = std::size_t{256} << 10;

class ParkState;
// The park whose thread this is, if any.
thread_local const ParkState* runningPark = nullptr;

// What the park's thread and the park's owner share: the thread keeps it alive, so that an owner
// gone while a wake runs (a wake that dropped the last hold of the service) leaves it intact.
class ParkState {
 public:
  struct Entry {
    std::shared_ptr<Channel> channel;
    UnixChannel* unix = nullptr;
    Park::Wake wake;
  };

  ParkState(int epollFd, int closeFd) : epollFd_(epollFd), closeFd_(closeFd) {}
  ~ParkState() {
    close(epollFd_);
    close(closeFd_);
  }

  bool Add(const std::shared_ptr<Channel>& channel, Park::Wake& wake, std::string& error) {
    auto* unix = dynamic_cast<UnixChannel*>(channel.get());
    if (unix == nullptr) {
      error = "the channel is not a Unix-domain socket";
      return false;
    }
    std::lock_guard lock(mutex_);
    if (closing_) {
      error = "the service is stopping";
      return false;
    }
    std::unique_ptr<Entry> entry;
    try {
      entry = std::make_unique<Entry>(Entry{channel, unix, std::move(wake)});
      parked_.emplace(entry.get(), nullptr);
    } catch (const std::bad_alloc&) {
      if (entry) wake = std::move(entry->wake);
      error = "no memory left to park a channel";
      return false;
    }
    epoll_event event{};
    event.events = kParkedEvents;
    event.data.ptr = entry.get();
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, unix->Descriptor(), &event) != 0) {
      error = std::string("cannot watch the channel: ") + std::strerror(errno);
      parked_.erase(entry.get());
      wake = std::move(entry->wake);
      return false;
    }
    Entry* at = entry.get();
    parked_[at] = std::move(entry);
    return true;
  }

  // Asks the thread to wake every channel with kClosed and end.
  void RequestClose() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(closeFd_, &one, sizeof one);
  }

  void Run() {
    runningPark = this;
    Watch();
    std::lock_guard lock(mutex_);
    ended_ = true;
    endedChanged_.notify_all();
  }

  // Waits for the thread to end, unless called from it (a wake that ends the service), when it
  // ends once that wake returns.
  void WaitEnded() {
    if (runningPark == this) return;
    std::unique_lock lock(mutex_);
    // No deadline: the close asked for makes the thread end once its wake in progress returns.
    endedChanged_.wait(lock, [this] { return ended_; });
  }

 private:
  void Watch() {
    epoll_event events[kEventsAtOnce];
    for (;;) {
      const int count = epoll_wait(epollFd_, events, kEventsAtOnce, -1);
      if (count < 0 && errno != EINTR) break;
      for (int i = 0; i < count; ++i) {
        if (events[i].data.ptr == nullptr) continue;  // the close's eventfd: looked at below
        auto* entry = static_cast<Entry*>(events[i].data.ptr);
        std::unique_ptr<Entry> owned;
        Park::Event what = Park::Event::kReadable;
        {
          std::lock_guard lock(mutex_);
          if (!Readiness(*entry, what)) {
            Rearm(*entry);
            continue;
          }
          epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry->unix->Descriptor(), nullptr);
          const auto found = parked_.find(entry);
          owned = std::move(found->second);
          parked_.erase(found);
        }
        owned->wake(what);
      }
      std::lock_guard lock(mutex_);
      if (closing_) break;
    }
    // Closing: every channel still parked is woken as closed; Add refuses from now on.
    std::unordered_map<Entry*, std::unique_ptr<Entry>> left;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      left.swap(parked_);
    }
    for (auto& [key, entry] : left) {
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, entry->unix->Descriptor(), nullptr);
      entry->wake(Park::Event::kClosed);
    }
  }

  // Whether `entry` has something to say, and what: false for a wake with nothing behind it.
  static bool Readiness(Entry& entry, Park::Event& what) {
    if (entry.unix->IsShutDown()) {
      what = Park::Event::kClosed;
      return true;
    }
    char byte = 0;
    const ssize_t got = recv(entry.unix->Descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
      what = Park::Event::kReadable;
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    what = Park::Event::kClosed;  // hung up with nothing left to read, or failed
    return true;
  }

  void Rearm(Entry& entry) {
    epoll_event event{};
    event.events = kParkedEvents;
    event.data.ptr = &entry;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, entry.unix->Descriptor(), &event);
  }

  const int epollFd_;
  const int closeFd_;
  std::mutex mutex_;  // guards what follows
  std::unordered_map<Entry*, std::unique_ptr<Entry>> parked_;
  bool closing_ = false;
  bool ended_ = false;
  std::condition_variable endedChanged_;
};

class UnixPark final : public Park {
 public:
  explicit UnixPark(std::shared_ptr<ParkState> state) : state_(std::move(state)) {}

  bool Start(std::string& error) {
    started_ = StartThread([state = state_] { state->Run(); }, kParkStackBytes, error);
    if (started_) return true;
    error = "cannot start the park's thread: " + error;
    return false;
  }
  ~UnixPark() override { Close(); }

  bool Add(const std::shared_ptr<Channel>& channel, Wake wake, std::string& error) override {
    return state_->Add(channel, wake, error);
  }

  void Close() override {
    if (!started_) return;
    state_->RequestClose();
    state_->WaitEnded();
  }

 private:
  const std::shared_ptr<ParkState> state_;
  bool started_ = false;
};

}  // namespace

std::unique_ptr<Park> Park::Open(std::string& error) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) {
    error = std::string("cannot make an epoll set: ") + std::strerror(errno);
    return nullptr;
  }
  const int closeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeFd < 0) {
    error = std::string("cannot make an eventfd: ") + std::strerror(errno);
    close(epollFd);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, closeFd, &event) != 0) {
    error = std::string("cannot watch an eventfd: ") + std::strerror(errno);
    close(closeFd);
    close(epollFd);
    return nullptr;
  }
  std::shared_ptr<ParkState> state;
  try {
    state = std::make_shared<ParkState>(epollFd, closeFd);
  } catch (const std::bad_alloc&) {
    close(closeFd);
    close(epollFd);
    error = "no memory left for the park";
    return nullptr;
  }
  std::unique_ptr<UnixPark> park;
  try {
    park = std::make_unique<UnixPark>(std::move(state));
  } catch (const std::bad_alloc&) {
    error = "no memory left for the park";  // the state closes both descriptors
    return nullptr;
  }
  if (!park->Start(error)) return nullptr;  // its state closes both descriptors
  return park;
}

}  // namespace quorl::ipc::stream
