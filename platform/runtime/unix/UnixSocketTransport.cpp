#include "quorl/ipc/UnixSocketTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ClientConnection.h"
#include "FrameIo.h"
#include "RuntimeDirectory.h"
#include "SocketSettings.h"
#include "UnixSocketService.h"

namespace quorl::ipc {
namespace unix_socket {
namespace {

constexpr const char* kSource = "runtime/unix/UnixSocketTransport";
constexpr const char* kConnect = "quorl::ipc::unix_socket::UnixSocketTransport::Connect";
// How long a client waits for the server's answer to the hello of a new connection, and of a
// further socket of one: a caller waits for that one while it could be calling on the others.
constexpr std::chrono::milliseconds kHandshakeTimeout{10000};
constexpr std::chrono::milliseconds kFurtherSocketTimeout{1000};

class UnixSocketTransport final : public Transport {
 public:
  UnixSocketTransport() : settings_(SocketSettings::FromEnvironment()) {}

  std::unique_ptr<Service> Listen(ServiceRegistration registration) override {
    return UnixSocketService::Listen(std::move(registration), settings_);
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& serviceName,
                                             const std::vector<std::string>& moduleList) override;

 private:
  const SocketSettings settings_;
};

std::shared_ptr<ConnectionHandler> Fail(const std::string& serviceName, const std::string& why) {
  Report(kSource, __LINE__, kConnect, "cannot connect to service " + serviceName + ": " + why);
  return nullptr;
}

// Reads the server's hello within the handshake timeout.
wire::HelloResult<wire::ServerHello> ReadServerHello(int fd, std::chrono::milliseconds timeout,
                                                     std::string& error, bool& timedOut) {
  std::vector<std::uint8_t> bytes;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    wire::HelloResult<wire::ServerHello> parsed = wire::ParseServerHello(bytes.data(), bytes.size());
    if (parsed.status != wire::ParseStatus::Incomplete) {
      if (parsed.status == wire::ParseStatus::Complete && parsed.consumed != bytes.size()) {
        parsed.status = wire::ParseStatus::Invalid;
        parsed.error = "the server sent bytes after its hello";
      }
      return parsed;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&entry, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      error = ready == 0 ? "the server did not answer the handshake within " + std::to_string(timeout.count()) +
                               " ms (is it stopped or overloaded?)"
                         : ErrnoText();
      return {};
    }
    std::uint8_t chunk[512];
    // Read no further than the hello can reach, so nothing behind it is taken here.
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got == 0 ? "the server closed the connection during the handshake" : ErrnoText();
      return {};
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
}

}  // namespace

int OpenSocket(const std::string& serviceName, const std::vector<std::string>& moduleList, std::uint64_t joinToken,
               const SocketSettings& settings, std::uint64_t& token, std::string& failure) {
  // Only a connection's first socket is the caller's Connect; a further one falls back quietly.
  auto refuse = [&](FailureKind kind, std::string why) {
    failure = std::move(why);
    if (joinToken == 0) SetLastFailure({kind, failure});
    return -1;
  };
  if (auto problem = CheckServiceName(serviceName)) return refuse(FailureKind::kOther, *problem);
  const std::string path = SocketPathOf(RuntimeDirectoryPath(), serviceName);
  if (auto problem = CheckSocketPathLength(path)) return refuse(FailureKind::kUnusableDirectory, *problem);
  std::string helloError;
  const std::vector<std::uint8_t> hello =
      wire::EncodeClientHello({wire::kProtocolVersion, serviceName, moduleList, joinToken}, &helloError);
  if (hello.empty()) return refuse(FailureKind::kOther, helloError);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(FailureKind::kOther, "cannot make a socket: " + ErrnoText());
  auto fail = [&](FailureKind kind, std::string why) {
    close(fd);
    return refuse(kind, std::move(why));
  };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int connected;
  do connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    const std::string hint = " (is the server of " + serviceName + " running?)";
    if (errno == ENOENT) return fail(FailureKind::kNoServer, "no socket at " + path + hint);
    if (errno == ECONNREFUSED)
      return fail(FailureKind::kNotAnswering, "nobody accepts on the stale socket " + path + hint);
    return fail(FailureKind::kOther, "cannot connect to " + path + ": " + ErrnoText());
  }

  const std::optional<PeerCredentials> peer = PeerOf(fd);
  if (!peer)
    return fail(FailureKind::kOther,
                "cannot read the credentials of the server at " + path + ": " + ErrnoText());
  if (peer->uid != geteuid())
    return fail(FailureKind::kWrongOwner, "the server at " + path + " runs as uid " +
                                              std::to_string(peer->uid) + ", not as this user (uid " +
                                              std::to_string(geteuid()) + "); refusing it");

  std::string error;
  std::string sendError;
  // A server that refuses at once may close before the hello is written; its answer says why.
  const bool sent = WriteBytes(fd, hello.data(), hello.size(), std::chrono::milliseconds(-1), sendError);
  bool timedOut = false;
  const wire::HelloResult<wire::ServerHello> answer =
      ReadServerHello(fd, joinToken != 0 ? kFurtherSocketTimeout : kHandshakeTimeout, error, timedOut);
  if (!error.empty())
    return fail(timedOut ? FailureKind::kTimedOut : FailureKind::kLost,
                sent ? error : "cannot send the handshake to " + path + ": " + sendError);
  if (answer.status == wire::ParseStatus::Invalid)
    return fail(FailureKind::kOther,
                "the server at " + path + " answered the handshake wrongly: " + answer.error);
  if (answer.hello.version != wire::kProtocolVersion)
    return fail(FailureKind::kOther, "the server at " + path + " speaks runtime protocol version " +
                                         std::to_string(answer.hello.version) + ", this client version " +
                                         std::to_string(wire::kProtocolVersion) +
                                         " (use the same runtime on both sides)");
  if (!answer.hello.accepted)
    return fail(FailureKind::kRefused, "the server at " + path + " refused: " + answer.hello.reason);
  bool idsMatch = answer.hello.moduleIds.size() == moduleList.size();
  for (std::size_t i = 0; idsMatch && i < moduleList.size(); ++i) idsMatch = answer.hello.moduleIds[i] == i + 1;
  if (!idsMatch)
    return fail(FailureKind::kOther, "the server at " + path + " numbers the modules differently");

  if (settings.callTimeout.count() > 0) {
    // Bounds a write to a server that stopped reading, as the timeout bounds the wait for a reply.
    timeval limit{static_cast<time_t>(settings.callTimeout.count() / 1000),
                  static_cast<suseconds_t>(settings.callTimeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  token = answer.hello.token;
  return fd;
}

namespace {

std::shared_ptr<ConnectionHandler> UnixSocketTransport::Connect(const std::string& serviceName,
                                                                const std::vector<std::string>& moduleList) {
  std::uint64_t token = 0;
  std::string failure;
  const int fd = OpenSocket(serviceName, moduleList, 0, settings_, token, failure);
  if (fd < 0) return Fail(serviceName, failure);
  return std::make_shared<ClientConnection>(fd, token, serviceName, moduleList, settings_);
}

}  // namespace
}  // namespace unix_socket

std::shared_ptr<Transport> MakeUnixSocketTransport() { return std::make_shared<unix_socket::UnixSocketTransport>(); }

}  // namespace quorl::ipc
