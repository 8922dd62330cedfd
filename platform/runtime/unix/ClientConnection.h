#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FrameIo.h"
#include "SocketSettings.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::unix_socket {

// The client end of a socket connection whose handshake is done.
//
// Many threads may `Send` at once. A caller that finds no one writing becomes the writer: it
// writes its own frame and every frame queued meanwhile, in one sendmsg each turn, until none is
// left; a caller that finds a writer queues its frame and goes on at once, so that no caller
// waits on another's system call. Each then waits for its reply as leader or follower: a caller that finds no one reading becomes the
// reader, hands every reply it reads to the caller waiting for that call id, and gives the
// reading role to a waiting caller once its own reply is there. A lone caller thus reads its
// reply itself, with no other thread woken.
//
// When the connection is lost (the server went away, a frame was malformed, a call outlived
// MERVALOX_CALL_TIMEOUT_MS) it is shut down: every waiting and every later `Send` returns an
// empty reply at once, and no late reply can reach another caller.
class ClientConnection final : public ConnectionBase {
 public:
  // Takes `fd`, a connected blocking socket, and closes it when destroyed.
  ClientConnection(int fd, std::string serviceName, std::vector<std::string> moduleList,
                   const SocketSettings& settings);
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

 private:
  struct Waiter {
    std::uint64_t callId = 0;
    std::int32_t objectId = -1;  // for the frame trace
    std::int32_t methodId = -1;
    bool done = false;
    std::atomic<bool> settled{true};  // false while the reader that set `done` is still waking it
    std::shared_ptr<ByteStream> reply;
    std::condition_variable wake;
  };
  using Clock = std::chrono::steady_clock;

  // Reads frames as the reader until `self` has its reply or the connection is lost.
  void ReadFor(Waiter& self, Clock::time_point deadline);
  // Hands a reply to its caller; false for a call id that no one waits for.
  bool Deliver(Frame& frame, Waiter& self);
  // Marks the connection lost, shuts the socket and wakes every caller. Needs `mutex_`.
  void LoseLocked(const std::string& reason);

  const int fd_;
  const std::string serviceName_;
  const SocketSettings settings_;
  std::atomic<std::uint64_t> nextCallId_{1};
  // Writes `request` as call `callId`, itself or through the caller writing now.
  bool Write(const std::shared_ptr<ByteStream>& request, std::uint64_t callId, std::string& error);

  std::mutex writeMutex_;  // guards the two that follow
  std::vector<std::array<std::uint8_t, wire::kFrameHeaderSize>> queuedHeads_;
  std::vector<std::shared_ptr<ByteStream>> queuedPayloads_;
  bool writing_ = false;
  // The frames being written, held by the writer alone; kept to reuse their room.
  std::vector<std::array<std::uint8_t, wire::kFrameHeaderSize>> writingHeads_;
  std::vector<std::shared_ptr<ByteStream>> writingPayloads_;

  std::mutex mutex_;  // guards what follows
  std::unordered_map<std::uint64_t, Waiter*> waiters_;
  bool reading_ = false;
  bool lost_ = false;

  FrameReader reader_;  // used only by the caller holding the reading role
};

}  // namespace quorl::ipc::unix_socket
