// Where a service lives on Windows, and its accepting: a named pipe per user and service, with
// several instances waiting for clients at any time.
#include "PipeListener.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "../RuntimeRecords.h"
#include "../stream/Stream.h"
#include "PipeName.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {

HANDLE CreatePipeInstance(const std::wstring& name, PipeSecurity& security, bool first, std::string& error,
                          DWORD& code) {
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // The default time-out serves only WaitNamedPipeW(NMPWAIT_USE_DEFAULT_WAIT), which no client
  // of this runtime uses: each waits within its own deadline.
  HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                 kPipeBufferBytes, 0, security.Attributes());
  if (pipe == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    error = "cannot create pipe " + Utf8(name) + ": " + ErrorText(code);
    if (first && NameTaken(code)) error += " (another server, perhaps another user's, already offers it)";
  }
  return pipe;
}

namespace {

constexpr const char* kSource = "runtime/windows/PipeListener";
// Instances that may fail one after the other before the service pauses making new ones: a
// system that refuses every instance would otherwise be asked again without end.
constexpr std::size_t kMaxFailuresInARow = 16;
// How long it pauses when no instance is left waiting, before it tries again.
constexpr std::chrono::seconds kRetryDelay{1};

// The instances of one service's pipe: those waiting for a client (a ConnectNamedPipe pending on
// each), and those a client has reached that no accept has taken yet. Shared with the pending
// connects, which may complete after the listener is gone.
class PipeInstances : public std::enable_shared_from_this<PipeInstances> {
 public:
  PipeInstances(asio::io_context& io, ServicePipe pipe, PipeSecurity security)
      : io_(io), pipe_(std::move(pipe)), security_(std::move(security)), retry_(io) {}

  // Takes the name with the first instance and sets the others waiting. False, with `error`
  // set, when the first cannot be made.
  bool Start(std::string& error, bool& taken) {
    DWORD code = 0;
    HANDLE first = CreatePipeInstance(pipe_.name, security_, true, error, code);
    if (first == INVALID_HANDLE_VALUE) {
      taken = NameTaken(code);
      return false;
    }
    std::lock_guard lock(mutex_);
    if (!Arm(first, error)) return false;
    Replenish();
    return true;
  }

  // Never fails but for Close: while no instance can be made, the accept waits and the
  // instances are tried again, so that the service neither spins nor stops for good.
  void Accept(stream::Listener::AcceptHandler handler) {
    std::lock_guard lock(mutex_);
    if (!ready_.empty()) {
      Deliver(std::move(handler), {}, std::move(ready_.front()));
      ready_.pop_front();
    } else if (closed_) {
      Deliver(std::move(handler), asio::error::operation_aborted, stream::Stream(io_));
    } else {
      handler_ = std::move(handler);
    }
  }

  void Close() {
    std::vector<std::unique_ptr<stream::Stream>> waiting;
    std::deque<stream::Stream> ready;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      waiting.swap(waiting_);
      ready.swap(ready_);
      if (handler_) Deliver(std::move(handler_), asio::error::operation_aborted, stream::Stream(io_));
      handler_ = nullptr;
      retry_.cancel();
    }
    // Closing an instance ends its pending connect, whose completion then finds it gone.
    std::error_code ignored;
    for (auto& instance : waiting) instance->close(ignored);
    for (auto& instance : ready) instance.close(ignored);
  }

  const std::string& Address() const { return pipe_.address; }

 private:
  // Runs `handler` on the event loop, never under the lock.
  void Deliver(stream::Listener::AcceptHandler handler, std::error_code error, stream::Stream stream) {
    asio::post(io_, [handler = std::move(handler), error, stream = std::move(stream)]() mutable {
      handler(error, std::move(stream));
    });
  }

  // Sets instance `handle` waiting for a client. Called with the lock held.
  bool Arm(HANDLE handle, std::string& error) {
    auto instance = std::make_unique<stream::Stream>(io_);
    std::error_code assigned;
    instance->assign(handle, assigned);
    if (assigned) {
      CloseHandle(handle);
      error = "cannot watch pipe " + pipe_.address + ": " + assigned.message();
      return false;
    }
    stream::Stream* key = instance.get();
    asio::windows::overlapped_ptr overlapped(
        io_, [self = shared_from_this(), key](const std::error_code& result, std::size_t) {
          self->Connected(key, result);
        });
    const BOOL done = ConnectNamedPipe(instance->native_handle(), overlapped.get());
    const DWORD code = GetLastError();
    waiting_.push_back(std::move(instance));
    if (done != 0 || code == ERROR_IO_PENDING) {
      overlapped.release();  // its completion comes through the event loop
    } else if (code == ERROR_PIPE_CONNECTED) {
      overlapped.complete({}, 0);  // a client came between the instance's making and now
    } else {
      overlapped.complete(std::error_code(static_cast<int>(code), asio::error::get_system_category()), 0);
    }
    return true;
  }

  // A pending connect of instance `key` completed.
  void Connected(stream::Stream* key, const std::error_code& result) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [key](const auto& i) { return i.get() == key; });
    if (it == waiting_.end()) return;  // closed meanwhile
    std::unique_ptr<stream::Stream> instance = std::move(*it);
    waiting_.erase(it);
    if (result) {
      // A client that came and went before it was taken (ERROR_NO_DATA), or the system failed
      // the instance: it is replaced, unless instances keep failing.
      std::error_code ignored;
      instance->close(ignored);
      ++failuresInARow_;
    } else if (handler_) {
      Deliver(std::move(handler_), {}, std::move(*instance));
      handler_ = nullptr;
    } else {
      ready_.push_back(std::move(*instance));
    }
    if (!result) failuresInARow_ = 0;
    Replenish();
  }

  // Keeps kWaitingInstances instances waiting, so that clients dialing at once are not refused.
  // Called with the lock held.
  void Replenish() {
    while (!closed_ && waiting_.size() < kWaitingInstances && failuresInARow_ < kMaxFailuresInARow) {
      std::string error;
      DWORD code = 0;
      HANDLE handle = CreatePipeInstance(pipe_.name, security_, false, error, code);
      if (handle == INVALID_HANDLE_VALUE) {
        RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::named_pipe::PipeInstances::Replenish",
                      error + "; " + std::to_string(waiting_.size()) + " instances wait for clients" +
                          (waiting_.empty() ? " (trying again in a second)" : ""));
        break;
      }
      if (!Arm(handle, error)) {
        RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::named_pipe::PipeInstances::Replenish",
                      error);
        break;
      }
    }
    if (!closed_ && waiting_.empty() && !retrying_) {
      retrying_ = true;
      retry_.expires_after(kRetryDelay);
      retry_.async_wait([self = shared_from_this()](const std::error_code& error) {
        std::lock_guard lock(self->mutex_);
        self->retrying_ = false;
        if (error || self->closed_) return;
        self->failuresInARow_ = 0;
        self->Replenish();
      });
    }
  }

  asio::io_context& io_;
  const ServicePipe pipe_;
  PipeSecurity security_;

  std::mutex mutex_;  // guards what follows
  bool closed_ = false;
  std::vector<std::unique_ptr<stream::Stream>> waiting_;
  std::deque<stream::Stream> ready_;
  stream::Listener::AcceptHandler handler_;
  std::size_t failuresInARow_ = 0;  // instances that failed since a client last came
  asio::steady_timer retry_;        // while no instance waits: when to try again
  bool retrying_ = false;
};

class PipeListener final : public stream::Listener {
 public:
  explicit PipeListener(std::shared_ptr<PipeInstances> instances) : instances_(std::move(instances)) {}
  ~PipeListener() override { instances_->Close(); }

  void AsyncAccept(AcceptHandler handler) override { instances_->Accept(std::move(handler)); }
  void Close() override { instances_->Close(); }
  const std::string& Address() const override { return instances_->Address(); }

 private:
  const std::shared_ptr<PipeInstances> instances_;
};

}  // namespace
}  // namespace quorl::ipc::named_pipe

namespace quorl::ipc::stream {

std::unique_ptr<Listener> Listener::Open(asio::io_context& io, const std::string& serviceName,
                                         Failure& failure) {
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
  const std::string address = pipe->address;
  auto instances = std::make_shared<named_pipe::PipeInstances>(io, std::move(*pipe), std::move(*security));
  bool taken = false;
  if (!instances->Start(error, taken)) {
    instances->Close();
    failure = taken ? Failure{FailureKind::kAlreadyServed,
                              "another server, perhaps another user's, already offers pipe " + address +
                                  " (stop it, or set MERVALOX_PIPE_NAME to a pipe name of your own)"}
                    : Failure{FailureKind::kOther, error};
    return nullptr;
  }
  return std::make_unique<named_pipe::PipeListener>(std::move(instances));
}

}  // namespace quorl::ipc::stream
