// One server instance of a service's pipe, as the listener makes it.
#pragma once

#include <windows.h>

#include <string>

#include "PipeSecurity.h"

namespace quorl::ipc::named_pipe {

// Bytes Windows keeps for each direction of a pipe instance: room for a typical call and its
// reply, so that a writer rarely waits for its reader.
inline constexpr DWORD kPipeBufferBytes = 64 * 1024;

// Creates one server instance of pipe `name`, in byte mode and for overlapped I/O, with
// `security` on it, refusing clients on other machines. `first` asks for the service's first
// instance: then it fails when any process already has an instance of the name, so that a second
// server cannot take it. Returns INVALID_HANDLE_VALUE, with `error` set and `code` the system's
// error, on failure; the caller owns the handle.
HANDLE CreatePipeInstance(const std::wstring& name, PipeSecurity& security, bool first, std::string& error,
                          DWORD& code);

// Whether CreatePipeInstance's `code` for a first instance means that the name is taken.
inline bool NameTaken(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY; }

}  // namespace quorl::ipc::named_pipe
