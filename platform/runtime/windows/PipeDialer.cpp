// Dialing a service on Windows: its pipe, opened by a deadline.
#include "PipeDialer.h"

#include <algorithm>
#include <optional>

#include "PipeChannel.h"
#include "PipeName.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

// The longest single WaitNamedPipeW: the deadline is looked at again after each.
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

DialResult DialPipe(const std::wstring& name, std::chrono::steady_clock::time_point deadline) {
  const std::string shown = Utf8(name);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    HANDLE pipe =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return {pipe, DialFault::kNone, ""};
    const DWORD code = GetLastError();
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
        return {INVALID_HANDLE_VALUE, DialFault::kNoServer, "no server offers pipe " + shown};
      case ERROR_ACCESS_DENIED:
        return {INVALID_HANDLE_VALUE, DialFault::kDenied,
                "pipe " + shown + " refuses this user: " + ErrorText(code) +
                    " (another user's server has its name)"};
      case ERROR_PIPE_BUSY:
        break;
      default:
        return {INVALID_HANDLE_VALUE, DialFault::kFailed,
                "cannot open pipe " + shown + ": " + ErrorText(code)};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - started);
      return {INVALID_HANDLE_VALUE, DialFault::kBusy,
              "every instance of pipe " + shown + " stayed taken for " + std::to_string(waited.count()) +
                  " ms (the server is overloaded or stuck)"};
    }
    // Wakes when an instance is free, or the name is gone, or the time is up; then the open is
    // tried again, for another client may have taken the instance meanwhile.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::min(left, kLongestWait).count()));
  }
}

}  // namespace quorl::ipc::named_pipe

namespace quorl::ipc::stream {

std::unique_ptr<Channel> Dial(const std::string& serviceName, Deadline deadline, Failure& failure) {
  std::string error;
  const std::optional<named_pipe::ServicePipe> pipe = named_pipe::ServicePipeOf(serviceName, error);
  if (!pipe) {
    failure = {FailureKind::kOther, error};
    return nullptr;
  }
  named_pipe::DialResult dialed = named_pipe::DialPipe(pipe->name, deadline);
  switch (dialed.fault) {
    case named_pipe::DialFault::kNone:
      break;
    case named_pipe::DialFault::kNoServer:
      failure = {FailureKind::kNoServer, dialed.reason + " (is the server running?)"};
      return nullptr;
    case named_pipe::DialFault::kBusy:
      failure = {FailureKind::kTimedOut, dialed.reason};
      return nullptr;
    case named_pipe::DialFault::kDenied:
      failure = {FailureKind::kWrongOwner, dialed.reason};
      return nullptr;
    case named_pipe::DialFault::kFailed:
      failure = {FailureKind::kOther, dialed.reason};
      return nullptr;
  }
  std::unique_ptr<named_pipe::PipeChannel> channel = named_pipe::PipeChannel::Adopt(dialed.pipe, error);
  if (!channel) failure = {FailureKind::kOther, "cannot use pipe " + pipe->address + ": " + error};
  return channel;
}

}  // namespace quorl::ipc::stream
