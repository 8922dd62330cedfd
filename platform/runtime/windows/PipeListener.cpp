// Where a service lives on Windows, and its accepting: a named pipe per user and service, with
// several instances waiting for clients at any time.
#include "PipeListener.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "../RuntimeRecords.h"
#include "PipeChannel.h"
#include "PipeInstance.h"
#include "PipeName.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

using stream::Clock;
using stream::Deadline;
using stream::IoResult;
using stream::IoStatus;

constexpr const char* kSource = "runtime/windows/PipeListener";

// An instance waiting for a client, and the connect that waits for one on it.
struct Waiting {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset, the connect's
  OVERLAPPED overlapped{};
  bool pending = false;  // a connect is under way
};

// The instances of one service's pipe. Each `Accept` sets a ConnectNamedPipe going on every
// waiting instance and waits for the first to complete, for its deadline or for `Close`; before it
// returns it cancels the others and awaits their end, so no connect outlives the call that
// started it. An instance with no connect under way still takes a client who dials; the next
// connect on it then finds the client there (ERROR_PIPE_CONNECTED).
class PipeListener final : public stream::Listener {
 public:
  PipeListener(ServicePipe pipe, PipeSecurity security, HANDLE closeEvent)
      : pipe_(std::move(pipe)), security_(std::move(security)), closeEvent_(closeEvent) {}

  ~PipeListener() override {
    Close();
    std::lock_guard lock(mutex_);
    CloseInstancesLocked();
    for (Waiting& waiting : slots_) CloseHandle(waiting.event);
    CloseHandle(closeEvent_);
  }

  // Takes the name with the first instance. False, with `failure` set, when it cannot be made.
  bool Start(Failure& failure) {
    std::string error;
    DWORD code = 0;
    HANDLE first = CreatePipeInstance(pipe_.name, security_, true, error, code);
    if (first == INVALID_HANDLE_VALUE) {
      failure = NameTaken(code)
                    ? Failure{FailureKind::kAlreadyServed,
                              "another server, perhaps another user's, already offers pipe " + pipe_.address +
                                  " (stop it, or set MERVALOX_PIPE_NAME to a pipe name of your own)"}
                    : Failure{FailureKind::kOther, error};
      return false;
    }
    for (std::size_t i = 0; i < kWaitingInstances; ++i) {
      HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        failure = {FailureKind::kOther,
                   "cannot make an event for pipe " + pipe_.address + ": " + ErrorText(GetLastError())};
        CloseHandle(first);
        return false;
      }
      slots_.emplace_back().event = event;
    }
    slots_.front().pipe = first;
    return true;
  }

  std::unique_ptr<stream::Channel> Accept(Deadline deadline, IoResult& result) override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        result = {IoStatus::kClosed, 0, ""};
        return nullptr;
      }
      if (accepting_) {
        result = {IoStatus::kFailed, 0, "another accept of pipe " + pipe_.address + " is under way"};
        return nullptr;
      }
      accepting_ = true;
    }
    std::unique_ptr<stream::Channel> channel = AcceptUntil(deadline, result);
    std::lock_guard lock(mutex_);
    accepting_ = false;
    if (closed_) {
      CloseInstancesLocked();
      if (!channel) result = {IoStatus::kClosed, 0, ""};
    }
    idle_.notify_all();
    return channel;
  }

  void Close() override {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      closing_ = true;
      SetEvent(closeEvent_);
    }
    // An accept under way uses the instances: it lets go of them as soon as the event wakes it.
    if (idle_.wait_for(lock, kCloseWait, [&] { return !accepting_; })) CloseInstancesLocked();
  }

  const std::string& Address() const override { return pipe_.address; }

 private:
  std::unique_ptr<stream::Channel> AcceptUntil(Deadline deadline, IoResult& result) {
    for (;;) {
      if (closing_.load()) {
        result = {IoStatus::kClosed, 0, ""};
        return nullptr;
      }
      if (!ready_.empty()) {
        HANDLE pipe = ready_.front();
        ready_.pop_front();
        std::string error;
        std::unique_ptr<PipeChannel> channel = PipeChannel::Adopt(pipe, error);
        if (!channel) result = {IoStatus::kFailed, 0, error};
        return channel;
      }
      MakeInstances();
      const bool armed = ArmAll();
      if (!ready_.empty()) {
        CancelAll();
        continue;
      }
      std::vector<HANDLE> handles;
      std::vector<std::size_t> slotOf;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].pending) continue;
        handles.push_back(slots_[i].event);
        slotOf.push_back(i);
      }
      handles.push_back(closeEvent_);
      // With no instance waiting (none could be made, or they failed), the wait is until the next
      // try, the deadline or the close, whichever comes first.
      const Deadline until = armed ? deadline : std::min(deadline, retryAt_);
      const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                                  MillisecondsTo(until));
      const DWORD waitError = waited == WAIT_FAILED ? GetLastError() : 0;
      if (waited < WAIT_OBJECT_0 + slotOf.size()) Complete(slots_[slotOf[waited - WAIT_OBJECT_0]]);
      CancelAll();
      if (!ready_.empty()) continue;
      if (waited == WAIT_OBJECT_0 + slotOf.size()) {
        result = {IoStatus::kClosed, 0, ""};
        return nullptr;
      }
      if (waited == WAIT_FAILED) {
        result = {IoStatus::kFailed, 0,
                  "cannot wait for clients of pipe " + pipe_.address + ": " + ErrorText(waitError)};
        return nullptr;
      }
      if (Clock::now() >= deadline) {
        result = {IoStatus::kTimedOut, 0, ""};
        return nullptr;
      }
    }
  }

  // Makes instances into the empty slots, unless making them failed of late.
  void MakeInstances() {
    if (Clock::now() < retryAt_) return;
    for (Waiting& slot : slots_) {
      if (slot.pipe != INVALID_HANDLE_VALUE) continue;
      std::string error;
      DWORD code = 0;
      slot.pipe = CreatePipeInstance(pipe_.name, security_, false, error, code);
      if (slot.pipe != INVALID_HANDLE_VALUE) continue;
      const std::size_t left = Instances();
      RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::named_pipe::PipeListener::MakeInstances",
                    error + "; " + std::to_string(left) + " instances wait for clients" +
                        (left == 0 ? " (trying again in a second)" : ""));
      retryAt_ = Clock::now() + kRetryDelay;
      return;
    }
  }

  std::size_t Instances() const {
    return static_cast<std::size_t>(std::count_if(
        slots_.begin(), slots_.end(), [](const Waiting& slot) { return slot.pipe != INVALID_HANDLE_VALUE; }));
  }

  // Sets a connect going on every instance. False when none is under way.
  bool ArmAll() {
    bool any = false;
    for (Waiting& slot : slots_) {
      if (slot.pipe == INVALID_HANDLE_VALUE) continue;
      slot.overlapped = OVERLAPPED{};
      slot.overlapped.hEvent = slot.event;
      ResetEvent(slot.event);
      const BOOL done = ConnectNamedPipe(slot.pipe, &slot.overlapped);
      const DWORD code = done != 0 ? ERROR_PIPE_CONNECTED : GetLastError();
      if (code == ERROR_IO_PENDING) {
        slot.pending = true;
        any = true;
      } else if (code == ERROR_PIPE_CONNECTED) {
        Connected(slot);  // a client came while no connect was under way
      } else {
        Failed(slot, code);
      }
    }
    return any;
  }

  // A connect of `slot` has completed.
  void Complete(Waiting& slot) {
    slot.pending = false;
    DWORD bytes = 0;
    if (GetOverlappedResult(slot.pipe, &slot.overlapped, &bytes, FALSE) != 0) {
      Connected(slot);
    } else {
      Failed(slot, GetLastError());
    }
  }

  // Cancels every connect under way and awaits its end; one that met a client meanwhile counts.
  void CancelAll() {
    for (Waiting& slot : slots_) {
      if (!slot.pending) continue;
      CancelIoEx(slot.pipe, &slot.overlapped);
      slot.pending = false;
      DWORD bytes = 0;
      if (GetOverlappedResult(slot.pipe, &slot.overlapped, &bytes, TRUE) != 0) {
        Connected(slot);
      } else if (const DWORD code = GetLastError(); code != ERROR_OPERATION_ABORTED) {
        Failed(slot, code);
      }
    }
  }

  void Connected(Waiting& slot) {
    ready_.push_back(slot.pipe);
    slot.pipe = INVALID_HANDLE_VALUE;
    failuresInARow_ = 0;
  }

  // The instance of `slot` failed: a client that came and went before it was taken
  // (ERROR_NO_DATA), or the system's doing. It is replaced, unless instances keep failing.
  void Failed(Waiting& slot, DWORD code) {
    CloseHandle(slot.pipe);
    slot.pipe = INVALID_HANDLE_VALUE;
    if (++failuresInARow_ < kMaxFailuresInARow) return;
    failuresInARow_ = 0;
    retryAt_ = Clock::now() + kRetryDelay;
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::named_pipe::PipeListener::Accept",
                  std::to_string(kMaxFailuresInARow) + " instances of pipe " + pipe_.address +
                      " failed one after the other, the last with " + ErrorText(code) +
                      " (trying again in a second)");
  }

  // Closes every instance, waiting or reached by a client not yet taken: the name is given back
  // and those clients see the pipe closed. With the lock held, no accept under way.
  void CloseInstancesLocked() {
    for (Waiting& slot : slots_) {
      if (slot.pipe == INVALID_HANDLE_VALUE) continue;
      CloseHandle(slot.pipe);
      slot.pipe = INVALID_HANDLE_VALUE;
    }
    for (HANDLE pipe : ready_) CloseHandle(pipe);
    ready_.clear();
  }

  const ServicePipe pipe_;
  PipeSecurity security_;
  const HANDLE closeEvent_;  // manual reset: set once, by Close

  // The accepting thread's, while `accepting_`; else the closing thread's, under the lock.
  std::vector<Waiting> slots_;
  std::deque<HANDLE> ready_;  // instances a client has reached, not yet taken
  std::size_t failuresInARow_ = 0;
  Clock::time_point retryAt_{};  // no instance is made before then

  std::atomic<bool> closing_{false};  // `closed_`, for the accepting thread to look at without the lock

  std::mutex mutex_;  // guards what follows
  std::condition_variable idle_;
  bool closed_ = false;
  bool accepting_ = false;
};

}  // namespace
}  // namespace quorl::ipc::named_pipe

namespace quorl::ipc::stream {

std::unique_ptr<Listener> Listener::Open(const std::string& serviceName, Failure& failure) {
  std::string error;
  std::optional<named_pipe::ServicePipe> pipe = named_pipe::ServicePipeOf(serviceName, error);
  if (!pipe) {
    failure = {FailureKind::kOther, error};
    return nullptr;
  }
  std::optional<named_pipe::PipeSecurity> security = named_pipe::PipeSecurity::OwnerOnly(pipe->user, error);
  if (!security) {
    failure = {FailureKind::kOther, error};
    return nullptr;
  }
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closeEvent == nullptr) {
    failure = {FailureKind::kOther, "cannot make an event: " + named_pipe::ErrorText(GetLastError())};
    return nullptr;
  }
  auto listener =
      std::make_unique<named_pipe::PipeListener>(std::move(*pipe), std::move(*security), closeEvent);
  if (!listener->Start(failure)) return nullptr;
  return listener;
}

}  // namespace quorl::ipc::stream
