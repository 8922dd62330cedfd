// Opening the client end of a service's pipe by a deadline.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

namespace quorl::ipc::named_pipe {

// Why a pipe could not be opened.
enum class DialFault {
  kNone,
  kNoServer,  // no process offers the name
  kBusy,      // every instance stayed taken until the deadline
  kDenied,    // the pipe is not this user's to open
  kFailed,    // anything else the system refused
};

struct DialResult {
  HANDLE pipe = INVALID_HANDLE_VALUE;  // the caller's, when fault is kNone
  DialFault fault = DialFault::kNone;
  std::string reason;  // for a record: what failed and what to do
};

// Opens the client end of pipe `name` for overlapped I/O, letting the server identify this
// client but not act as it (SECURITY_IDENTIFICATION). While every instance is taken it waits
// (WaitNamedPipeW), never past `deadline`; it does not wait for a server that is not there.
DialResult DialPipe(const std::wstring& name, std::chrono::steady_clock::time_point deadline);

}  // namespace quorl::ipc::named_pipe
