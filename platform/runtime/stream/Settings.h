// The stream transport's settings, read from the environment when a transport is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "../ConnectionTables.h"

namespace quorl::ipc::stream {

// A value that does not parse, or lies outside its range, is written as a record and the default
// is used.
struct Settings {
  // MERVALOX_MAX_STUBS, MERVALOX_MAX_FRAME_BYTES: what one connection may make the server hold.
  ConnectionLimits limits;
  // MERVALOX_SERVER_BUDGET_BYTES: the bytes of all frames a server is receiving, running or
  // answering, over all its channels together, beyond the first 64 KiB of each (ServerBudget).
  std::uint64_t serverBudgetBytes = std::uint64_t{256} << 20;
  // MERVALOX_MAX_CHANNELS: the channels a service serves at once, busy or idle; beyond it a new
  // connection or channel is refused. An idle channel costs a descriptor and no thread, so the
  // bound that counts is the descriptor limit.
  std::size_t maxChannels = 16384;
  // MERVALOX_MAX_CHANNELS_PER_PROCESS: the channels one client process may hold open at once;
  // beyond it that process is refused, and every other process is served as before.
  std::size_t maxChannelsPerProcess = 256;
  // MERVALOX_MAX_THREADS: the threads a service runs channels on at once; a channel that has
  // bytes for it beyond them waits, in order, for one to come free.
  std::size_t maxThreads = 1024;
  // MERVALOX_CHANNEL_IDLE_MS: how long a channel's thread waits for the next frame before it
  // hands the channel to the park, where it waits with no thread of its own.
  std::chrono::milliseconds channelIdle{3000};
  // MERVALOX_CHANNELS_PER_CONNECTION: the channels a client opens for one connection as its calls
  // overlap; past them a caller waits for one to come free. Not the number of cores: each call in
  // flight holds a channel, a call nested into the same service one per level.
  static constexpr std::size_t kMostChannelsPerConnection = 256;
  std::size_t channelsPerConnection = 64;
  // MERVALOX_CALL_TIMEOUT_MS: bounds every wait of a call (connect, handshake, write, reply).
  std::chrono::milliseconds callTimeout{120000};
  // MERVALOX_HANDSHAKE_TIMEOUT_MS: how long either side waits for the other's hello; 0: for ever.
  std::chrono::milliseconds handshakeTimeout{10000};
  // MERVALOX_REPLY_TIMEOUT_MS: how long a server's write of a reply may take before it drops the
  // client (a client that stops reading would otherwise hold the channel's thread for ever).
  std::chrono::milliseconds replyTimeout{10000};
  // MERVALOX_FRAME_TIMEOUT_MS and MERVALOX_FRAME_MIN_BYTES_PER_S: a frame once begun must arrive
  // whole within the timeout plus its size at that rate, or its connection is dropped.
  std::chrono::milliseconds frameTimeout{10000};
  std::uint64_t frameMinBytesPerSecond = std::uint64_t{1} << 20;
  // MERVALOX_DRAIN_TIMEOUT_MS: how long a stopping service lets its calls in flight finish and
  // send their replies.
  std::chrono::milliseconds drainTimeout{5000};
  // MERVALOX_THREAD_STACK_BYTES: the address space each thread serving a channel reserves for its
  // stack; the system commits only the pages it touches.
  std::size_t threadStackBytes = std::size_t{1} << 20;
  bool frameTrace = false;  // MERVALOX_FRAME_TRACE=1: one trace record per frame
  // MERVALOX_SERVER_BUDGET_WAIT_MS: how long a frame waits for room in the server budget before
  // its channel is dropped (the wait does not count against the frame's deadline or its rate).
  std::chrono::milliseconds budgetWait{30000};
  // MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS: the share of the server budget the channels of one
  // process may hold together (a single frame of any size when they hold nothing else).
  std::uint64_t budgetPercentPerProcess = 50;

  // The bytes of the server budget one process may hold.
  std::uint64_t BudgetPerProcess() const { return serverBudgetBytes / 100 * budgetPercentPerProcess; }

  // How long a frame of `payloadBytes` may take to arrive once begun.
  std::chrono::milliseconds FrameDeadline(std::uint64_t payloadBytes) const {
    return frameTimeout + std::chrono::milliseconds(payloadBytes * 1000 / frameMinBytesPerSecond);
  }

  static Settings FromEnvironment();
};

// One row of the settings table: a variable FromEnvironment reads, in digits within [low, high],
// its default the value `get` finds in a default-made Settings. The README, the man pages and
// --help are checked against these rows, so a new setting is a field, a row, and the lines of the
// documents that check then asks for.
struct SettingRow {
  enum Reader { kClient = 1, kServer = 2, kBoth = 3 };  // whose documents must name it
  const char* name;
  std::uint64_t low;
  std::uint64_t high;
  Reader readBy;
  const char* summary;  // what it bounds or does, in one line of the documents' words
  std::uint64_t (*get)(const Settings&);
  void (*set)(Settings&, std::uint64_t);

  std::uint64_t Default() const { return get(Settings{}); }
};

// Every setting FromEnvironment reads, in the order the documents give them.
std::span<const SettingRow> SettingTable();

// A time setting as records name it: "MERVALOX_REPLY_TIMEOUT_MS=10000 ms".
std::string SettingText(const char* name, std::chrono::milliseconds value);

}  // namespace quorl::ipc::stream
