#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The floor the library is measured against: a blocking Unix-domain stream socket carrying
// requests and replies of the library's sizes, one write per message and one read of exactly
// the expected size, with one thread per connection on each side and no framing at all.
// Spinning, both ends read without ever sleeping instead: the floor of a transport that looks
// for its bytes before it sleeps, as the library does.
namespace mervalox_bench {

// A forked process that answers every `requestBytes` read from a connection with `replyBytes`.
// Must be started while the calling process has no other thread.
class RawEchoServer {
 public:
  RawEchoServer(std::string socketPath, std::uint32_t requestBytes, std::uint32_t replyBytes,
                bool spinning = false);
  ~RawEchoServer();  // ends the forked process
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;

  const std::string& SocketPath() const { return socketPath_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
};

// One connection to a RawEchoServer; used by one thread at a time.
class RawClient {
 public:
  RawClient(const std::string& socketPath, std::uint32_t requestBytes, std::uint32_t replyBytes,
            bool spinning = false);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // One round trip. Exits the program if the echo process has gone.
  void Call();

 private:
  int fd_ = -1;
  bool spinning_ = false;
  std::vector<std::uint8_t> request_;
  std::vector<std::uint8_t> reply_;
};

}  // namespace mervalox_bench
