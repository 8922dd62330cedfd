// The stream transport's settings, read from the environment when a transport is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quorl/ipc/ConnectionTables.h"

namespace quorl::ipc::stream {

// A value that does not parse, or lies outside its range, is written as a record and the default
// is used.
struct Settings {
  // MERVALOX_MAX_STUBS, MERVALOX_MAX_FRAME_BYTES, MERVALOX_MAX_REQUESTS_IN_FLIGHT,
  // MERVALOX_MAX_BYTES_IN_FLIGHT: what one connection may make the server hold.
  ConnectionLimits limits;
  // MERVALOX_SERVER_BUDGET_BYTES: the bytes of all requests a server is receiving or running, over
  // all its connections together. Only bytes that arrived count.
  std::uint64_t serverBudgetBytes = std::uint64_t{256} << 20;
  // MERVALOX_SERVER_THREADS: the threads of a service's pool, besides one per lane (ServiceLoop);
  // default 2, at most 64.
  unsigned serverThreads = 2;
  // MERVALOX_CALL_TIMEOUT_MS: bounds every wait of a call (connect, handshake, write, reply);
  // 0: calls wait for ever.
  std::chrono::milliseconds callTimeout{0};
  // MERVALOX_HANDSHAKE_TIMEOUT_MS: how long either side waits for the other's hello; 0: for ever.
  std::chrono::milliseconds handshakeTimeout{10000};
  // MERVALOX_REPLY_TIMEOUT_MS: how long a server's waiting replies may go untaken before it drops
  // their client (a client that stops reading would otherwise hold their memory for ever).
  std::chrono::milliseconds replyTimeout{10000};
  // MERVALOX_FRAME_TIMEOUT_MS: how long a frame's bytes may stop coming before its connection is
  // dropped.
  std::chrono::milliseconds frameTimeout{10000};
  // MERVALOX_DRAIN_TIMEOUT_MS: how long a stopping service lets its calls in flight finish and
  // send their replies.
  std::chrono::milliseconds drainTimeout{5000};
  bool frameTrace = false;  // MERVALOX_FRAME_TRACE=1: one trace record per frame

  static Settings FromEnvironment();
};

// A time setting as records name it: "MERVALOX_REPLY_TIMEOUT_MS=10000 ms".
std::string SettingText(const char* name, std::chrono::milliseconds value);

}  // namespace quorl::ipc::stream
