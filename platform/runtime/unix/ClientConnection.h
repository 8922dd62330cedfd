#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FrameIo.h"
#include "SocketSettings.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::unix_socket {

// One socket of a client connection, its handshake done.
//
// Many threads may `Send` at once. A caller that finds no one writing becomes the writer: it
// writes its own frame and every frame queued meanwhile, in one sendmsg each turn, until none is
// left; a caller that finds a writer queues its frame and goes on at once, so that no caller
// waits on another's system call. Each then waits for its reply as leader or follower: a caller that finds no one reading becomes the
// reader, hands every reply it reads to the caller waiting for that call id, and gives the
// reading role to a waiting caller once its own reply is there. A lone caller thus reads its
// reply itself, with no other thread woken.
//
// When the socket is lost (the server went away, a frame was malformed, a call outlived
// MERVALOX_CALL_TIMEOUT_MS) it is shut down: every waiting and every later `Call` returns an
// empty reply at once, and no late reply can reach another caller. `onLost` is called once,
// with the reason, under the socket's lock: it must not take another socket's lock.
class SocketLane {
 public:
  // Takes `fd`, a connected blocking socket, and closes it when destroyed.
  SocketLane(int fd, const std::string& serviceName, const SocketSettings& settings,
             std::function<void(const std::string& reason, std::size_t pending)> onLost);
  ~SocketLane();
  SocketLane(const SocketLane&) = delete;
  SocketLane& operator=(const SocketLane&) = delete;

  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request, std::uint64_t callId);
  // Makes every blocked call on the socket return: its reader sees the end of the stream.
  void ShutDown();

  int Fd() const { return fd_; }
  std::atomic<std::size_t> calls{0};  // calls using this socket now, kept by the connection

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
  // Looks for bytes without sleeping, for at most MERVALOX_REPLY_SPIN_US, while replies have been
  // coming within that time: a sleeping caller is woken by the kernel, which costs more than
  // the whole call when the server answers at once. The number of bytes read, as ReadOnce, or
  // -1 with errno EAGAIN when none came.
  ssize_t SpinRead();
  // Hands a reply to its caller; false for a call id that no one waits for.
  bool Deliver(Frame& frame, Waiter& self);
  // Marks the connection lost, shuts the socket and wakes every caller. Needs `mutex_`.
  void LoseLocked(const std::string& reason);

  const int fd_;
  const std::string& serviceName_;
  const SocketSettings& settings_;
  const std::function<void(const std::string&, std::size_t)> onLost_;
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
  // How long replies have been taking, in nanoseconds, smoothed over the last calls.
  std::atomic<std::int64_t> replyNanos_{0};
};


// The client end of a connection: its tables, and the sockets its calls travel on.
//
// Many threads may `Send` at once. A caller takes a socket that no other call is using; when
// every socket is busy and there are fewer than MERVALOX_SOCKETS_PER_CONNECTION, it opens one
// more, which the server joins to the same connection (same tables, same stubs), so that calls
// made at once do not queue behind one socket. A lone caller keeps to the first socket.
//
// When any socket is lost, the connection is: every socket is shut down, every waiting and
// every later `Send` returns an empty reply at once.
class ClientConnection final : public ConnectionBase {
 public:
  static constexpr std::size_t kMaxSockets = 16;

  // Takes `fd`, the connected socket of the connection whose handshake gave `token`.
  ClientConnection(int fd, std::uint64_t token, std::string serviceName, std::vector<std::string> moduleList,
                   const SocketSettings& settings);
  ~ClientConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool wait) override;

 private:
  SocketLane& TakeLane();
  std::unique_ptr<SocketLane> MakeLane(int fd);
  void LaneLost(const std::string& reason, std::size_t pending);

  const std::string serviceName_;
  const std::vector<std::string> moduleList_;
  const SocketSettings settings_;
  const std::uint64_t token_;
  std::atomic<std::uint64_t> nextCallId_{1};
  std::atomic<bool> lost_{false};

  std::array<std::unique_ptr<SocketLane>, kMaxSockets> lanes_;
  std::atomic<std::size_t> laneCount_{0};  // lanes_[0, laneCount_) are set and never change
  std::atomic<std::size_t> laneLimit_;
  std::atomic<bool> growing_{false};
};

// Opens one socket to `serviceName` and does the handshake: a new connection for `joinToken` 0,
// else one more socket of that connection. Returns the connected blocking socket and sets
// `token`, or returns -1 with `failure` saying why and what to do.
int OpenSocket(const std::string& serviceName, const std::vector<std::string>& moduleList, std::uint64_t joinToken,
               const SocketSettings& settings, std::uint64_t& token, std::string& failure);

}  // namespace quorl::ipc::unix_socket
