// The park on Windows: one I/O completion port, one thread, a zero-byte read on each idle pipe.
#include "PipePark.h"

#include <process.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "PipeChannel.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

// What a packet on the port is: a channel handed over by Add (its OVERLAPPED names it), Close,
// or the completion of a parked read (the key every parked pipe is tied with).
constexpr ULONG_PTR kAddKey = 1;
constexpr ULONG_PTR kCloseKey = 2;
constexpr ULONG_PTR kPipeKey = 3;

// The park's thread runs the wakes, which hand channels on or tear them down: reserved as a
// channel's thread is, committed only as used.
constexpr unsigned kParkStackBytes = 1u << 20;

// False, with `error` set to `what` and the system's reason for `code` (none when 0), unless even
// that text finds no memory: Add never throws.
bool Refused(std::string& error, const char* what, DWORD code = 0) noexcept {
  try {
    error = what;
    if (code != 0) error += ": " + ErrorText(code);
  } catch (...) {
  }
  return false;
}

}  // namespace

class PipePark::State {
 public:
  explicit State(HANDLE port) : port_(port) {}
  ~State() { CloseHandle(port_); }

  bool Add(const std::shared_ptr<stream::Channel>& channel, Wake& wake, std::string& error);
  // Asks the thread to wake every channel with kClosed and end.
  void RequestClose();
  // The park's thread's life.
  void Run();

  std::atomic<std::uint64_t> readCompletions{0};
  std::atomic<std::uint64_t> strayPackets{0};

 private:
  struct Parked {
    OVERLAPPED overlapped{};  // Add's packet names it; then the parked read's
    std::shared_ptr<PipeChannel> channel;
    Park::Wake wake;
    bool started = false;  // the park's thread's: the read is under way
  };

  void Start(Parked* parked);
  // Runs the wake of `parked`, no longer parked, and lets go of it.
  void Deliver(Parked* parked, Event event);

  const HANDLE port_;
  std::mutex mutex_;  // guards what follows
  bool closing_ = false;
  // Every channel handed over and not yet woken: its read started or still to be.
  std::unordered_set<Parked*> parked_;
  bool closed_ = false;  // the park's thread's: the Close packet came, no read is started
};

bool PipePark::State::Add(const std::shared_ptr<stream::Channel>& channel, Wake& wake, std::string& error) {
  std::shared_ptr<PipeChannel> pipe = std::dynamic_pointer_cast<PipeChannel>(channel);
  if (!pipe) return Refused(error, "only a named-pipe channel can be parked here");
  if (std::lock_guard lock(mutex_); closing_) return Refused(error, "the park is closed");
  // On the caller's thread, so that a pipe that cannot be tied stays the caller's.
  if (const DWORD code = pipe->TieTo(port_, kPipeKey); code != 0)
    return Refused(error, "cannot tie the pipe to the park's completion port", code);
  // Destroyed, when it is not handed over, after the lock is let go.
  std::unique_ptr<Parked> parked(new (std::nothrow) Parked);
  if (!parked) return Refused(error, "no memory left to park a channel");
  parked->channel = std::move(pipe);
  parked->wake = std::move(wake);
  std::lock_guard lock(mutex_);
  if (closing_) return Refused(error, "the park is closed");
  try {
    parked_.insert(parked.get());
  } catch (const std::bad_alloc&) {
    return Refused(error, "no memory left to park a channel");
  }
  // Posted under the lock, so that it comes before Close's packet.
  if (PostQueuedCompletionStatus(port_, 0, kAddKey, &parked->overlapped) == 0) {
    const DWORD code = GetLastError();
    parked_.erase(parked.get());
    return Refused(error, "cannot hand the channel to the park", code);
  }
  parked.release();  // the park's thread's now
  return true;
}

void PipePark::State::RequestClose() {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(closing_, true)) return;
  }
  // Only a system out of memory refuses a packet; the thread has to have this one to end.
  while (PostQueuedCompletionStatus(port_, 0, kCloseKey, nullptr) == 0) Sleep(1);
}

void PipePark::State::Run() {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    const BOOL completed = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, INFINITE);
    if (overlapped == nullptr && completed != 0 && key == kCloseKey) {
      closed_ = true;
      std::lock_guard lock(mutex_);
      for (Parked* parked : parked_)
        if (parked->started) parked->channel->CancelParkedRead();
    } else if (overlapped != nullptr) {
      Parked* parked = CONTAINING_RECORD(overlapped, Parked, overlapped);
      bool known = false;
      {
        std::lock_guard lock(mutex_);
        known = parked_.count(parked) != 0 && parked->started == (key == kPipeKey);
      }
      if (!known || (key != kAddKey && key != kPipeKey)) {
        strayPackets.fetch_add(1);
      } else if (key == kAddKey) {
        Start(parked);
      } else {
        readCompletions.fetch_add(1);
        const bool shutDown = parked->channel->EndParkedRead();
        // Cancelled or failed (the peer hung up) is closed; so is a read done as the park closes.
        Deliver(parked, completed != 0 && !shutDown && !closed_ ? Event::kReadable : Event::kClosed);
      }
    }
    // Otherwise no packet came: Wine has once returned so, with no error.
    if (closed_) {
      std::lock_guard lock(mutex_);
      if (parked_.empty()) return;
    }
  }
}

void PipePark::State::Start(Parked* parked) {
  if (closed_ || parked->channel->StartParkedRead(parked->overlapped) != 0) {
    // Shut down already, the peer gone, or the park closing: no packet comes for it.
    Deliver(parked, Event::kClosed);
    return;
  }
  parked->started = true;
}

void PipePark::State::Deliver(Parked* parked, Event event) {
  {
    std::lock_guard lock(mutex_);
    parked_.erase(parked);
  }
  try {
    parked->wake(event);
  } catch (...) {
    // A wake that throws loses its own channel only: the park goes on for the others.
  }
  delete parked;
}

// The thread holds the state, which so outlives the park when a wake destroys it.
unsigned __stdcall PipePark::RunThread(void* state) {
  const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(state));
  (*held)->Run();
  return 0;
}

std::unique_ptr<PipePark> PipePark::Open(std::string& error) {
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) {
    error = "cannot make the park's completion port: " + ErrorText(GetLastError());
    return nullptr;
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(port);
  } catch (const std::bad_alloc&) {
    CloseHandle(port);
    error = "no memory left for the park";
    return nullptr;
  }
  std::unique_ptr<PipePark> park;
  std::unique_ptr<std::shared_ptr<State>> held;
  try {
    park.reset(new PipePark(state));
    held = std::make_unique<std::shared_ptr<State>>(std::move(state));
  } catch (const std::bad_alloc&) {
    error = "no memory left for the park";  // the state closes the port
    return nullptr;
  }
  unsigned id = 0;
  const std::uintptr_t thread =
      _beginthreadex(nullptr, kParkStackBytes, RunThread, held.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (thread == 0) {
    error = std::string("cannot start the park's thread: ") + std::strerror(errno);
    return nullptr;
  }
  held.release();  // the thread's now
  park->thread_ = reinterpret_cast<HANDLE>(thread);
  park->threadId_ = id;
  return park;
}

PipePark::PipePark(std::shared_ptr<State> state) : state_(std::move(state)) {}

PipePark::~PipePark() {
  Close();
  // Destroyed by a wake, on the park's own thread, which ends once that wake returns.
  if (thread_ != nullptr) CloseHandle(thread_);
}

bool PipePark::Add(const std::shared_ptr<stream::Channel>& channel, Wake wake, std::string& error) {
  return state_->Add(channel, wake, error);
}

void PipePark::Close() {
  // Not under the lock: another thread's Close may hold it while it waits for this very thread.
  if (GetCurrentThreadId() == threadId_) {
    state_->RequestClose();
    return;
  }
  std::lock_guard closing(closeMutex_);
  if (thread_ == nullptr) return;
  state_->RequestClose();
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

std::uint64_t PipePark::ReadCompletions() const { return state_->readCompletions.load(); }
std::uint64_t PipePark::StrayPackets() const { return state_->strayPackets.load(); }

}  // namespace quorl::ipc::named_pipe

namespace quorl::ipc::stream {

std::unique_ptr<Park> Park::Open(std::string& error) { return named_pipe::PipePark::Open(error); }

}  // namespace quorl::ipc::stream
