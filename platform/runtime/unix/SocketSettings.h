#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quorl/ipc/ConnectionTables.h"

namespace quorl::ipc::unix_socket {

// The socket transport's settings, read from the environment once, when the transport is made.
// A value that does not parse, or lies outside its range, is written as a record and the
// default is used.
struct SocketSettings {
  // MERVALOX_MAX_STUBS, MERVALOX_MAX_FRAME_BYTES, MERVALOX_MAX_REQUESTS_IN_FLIGHT,
  // MERVALOX_MAX_BYTES_IN_FLIGHT
  ConnectionLimits limits;
  unsigned serverThreads = 4;        // MERVALOX_SERVER_THREADS; default max(4, 2 x cores), at most 64
  std::chrono::milliseconds callTimeout{0};  // MERVALOX_CALL_TIMEOUT_MS; 0: calls wait for ever
  // MERVALOX_HANDSHAKE_TIMEOUT_MS: how long a server waits for a new connection's hello; 0: for ever
  std::chrono::milliseconds handshakeTimeout{10000};
  // MERVALOX_REPLY_TIMEOUT_MS: how long a client's waiting replies may go untaken before the server
  // drops it (a client that stops reading would otherwise hold its requests' memory for ever)
  std::chrono::milliseconds replyTimeout{10000};
  bool frameTrace = false;           // MERVALOX_FRAME_TRACE=1: one trace record per frame
  unsigned socketsPerConnection = 8;  // MERVALOX_SOCKETS_PER_CONNECTION: sockets a client may open
  // MERVALOX_REPLY_SPIN_US: how long a caller looks for its reply before it sleeps, while replies
  // have been coming that fast (default 50, or 0 on a single core; 0: it sleeps at once)
  std::chrono::microseconds replySpin{50};
  unsigned replySpinners = 1;  // callers of a process that may look at once: half the cores
  // MERVALOX_SERVER_SPIN_US: how long a server thread looks for its next request before it sleeps,
  // while requests have been coming that fast (default 50, or 0 below 4 cores; 0: it sleeps at once)
  std::chrono::microseconds serverSpin{50};
  unsigned serverSpinners = 1;  // server threads that may look at once: a quarter of the cores

  static SocketSettings FromEnvironment();
};

// Writes a fatal record of the runtime.
void Report(const char* sourceFile, int line, const char* function, const std::string& text);

// Writes a trace record, unconditionally (the caller decides whether frames are traced).
void Trace(const char* sourceFile, int line, const char* function, const std::string& text);

}  // namespace quorl::ipc::unix_socket
