// Who is at the other end of a connected pipe, and whether to talk to them.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "OwnedHandle.h"
#include "UserSid.h"

namespace quorl::ipc::named_pipe {

// Which end of a pipe a peer holds.
enum class PipeEnd { kClient, kServer };

// Who is at the other end of a connected pipe.
struct PipePeer {
  DWORD pid = 0;                // 0 when even that cannot be read
  std::optional<UserSid> user;  // empty when it cannot be read; then `error` says why
  std::string error;
  // The process, open with SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION: while it is held, no
  // other process gets its pid. Empty when it cannot be opened.
  OwnedHandle process;
};

// The process at the `peerEnd` end of connected pipe `pipe` and the user it runs as
// (GetNamedPipeClientProcessId or GetNamedPipeServerProcessId, then the process, held open, and
// its token). The pid is read before the process is opened, so the pipe must still be connected
// once it is: a peer gone by then could have left its pid to another process.
PipePeer PeerOf(HANDLE pipe, PipeEnd peerEnd);

// Empty when `peer` is to be talked to: it runs as `self`. Otherwise why it is refused, for the
// record. A server serves only its own user; a client trusts only a server of its own user, for
// another user could have taken the name first.
std::string RefusalReason(const UserSid& self, const PipePeer& peer, PipeEnd peerEnd);

}  // namespace quorl::ipc::named_pipe
