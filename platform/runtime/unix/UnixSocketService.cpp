#include "UnixSocketService.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FrameIo.h"
#include "RuntimeDirectory.h"
#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc::unix_socket {
namespace {

constexpr const char* kSource = "runtime/unix/UnixSocketService";
constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;
// Marks the event of a connection's write descriptor: the socket has room for waiting replies.
constexpr std::uint64_t kWritableBit = 1ull << 63;
// How long a handshake answer may wait for a client to make room for it.
constexpr std::chrono::milliseconds kWriteTimeout{10000};
constexpr int kAcceptsPerTurn = 64;
constexpr const char* kNoDescriptorLeft =
    "the server has no file descriptor left for another connection (raise its limit of open files, or serve "
    "fewer clients at once)";

std::string Join(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", " : "") + names[i];
  return text + "]";
}

// A reply waiting for room, with the size of its request, which stays in flight until then.
struct PendingReply {
  OutgoingFrame frame;
  std::uint32_t requestBytes = 0;
};

// The server end of one accepted connection.
class ServerConnection final : public ConnectionBase {
 public:
  ServerConnection(int fd, int writeFd, std::uint64_t id, PeerCredentials peer,
                   const ServiceRegistration& registration, const ConnectionLimits& limits)
      : ConnectionBase(true, registration.moduleList, registration.rootStubFactory, limits),
        fd(fd),
        writeFd(writeFd),
        id(id),
        peer(peer),
        reader(limits.maxFrameBytes, true) {}
  ~ServerConnection() override {
    close(writeFd);
    close(fd);
  }

  // A server does not call its clients.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> /*request*/, bool /*wait*/) override {
    return nullptr;
  }

  const int fd;
  // A second descriptor of the same socket, polled for room on its own, so that waiting for
  // room never disturbs the one-shot read arming of `fd`.
  const int writeFd;
  const std::uint64_t id;
  const PeerCredentials peer;
  std::atomic<bool> closed{false};
  std::atomic<bool> announced{false};  // the connector was told of it

  std::mutex readMutex;  // held by the one thread reading (the event is one-shot; this makes it plain)
  FrameReader reader;
  bool greeted = false;

  std::mutex writeMutex;  // guards what follows
  // Replies the socket had no room for, in order. They still count as in flight, so a client
  // that stops reading stops being read and holds at most the in-flight limit of them.
  std::deque<PendingReply> outbox;
  bool writeRegistered = false;

  std::mutex flowMutex;  // guards what follows
  std::size_t inFlight = 0;
  std::uint64_t bytesInFlight = 0;  // of the requests counted in `inFlight`
  bool paused = false;              // not armed because `inFlight` or `bytesInFlight` reached its limit
};

// A pool thread's piece of work taken from the queue: a frame to serve, or (no frame) a turn of
// reading what a paused connection has buffered.
struct Work {
  std::shared_ptr<ServerConnection> connection;
  std::optional<Frame> frame;
};

}  // namespace

struct ServiceCore : std::enable_shared_from_this<ServiceCore> {
  ServiceCore(ServiceRegistration r, const SocketSettings& s) : registration(std::move(r)), settings(s) {}
  ~ServiceCore();

  void Start();
  void Run();
  void AcceptAll();
  bool TurnAwayOneWithTheSpare();
  void TurnAway(int fd, pid_t pid, const std::string& reason);
  void OnReadable(const std::shared_ptr<ServerConnection>& connection);
  enum class Greeting { NeedMore, Done, Refused };
  Greeting Greet(ServerConnection& connection);
  void Serve(const std::shared_ptr<ServerConnection>& connection, Frame frame);
  bool SendOrQueue(const std::shared_ptr<ServerConnection>& connection, PendingReply reply);
  void OnWritable(const std::shared_ptr<ServerConnection>& connection);
  void Finish(const std::shared_ptr<ServerConnection>& connection, std::size_t served, std::uint64_t bytes);
  void Arm(ServerConnection& connection);
  void ArmWritable(ServerConnection& connection);
  void Enqueue(Work work);
  void Close(const std::shared_ptr<ServerConnection>& connection, const std::optional<std::string>& reason);
  void Stop();

  const ServiceRegistration registration;
  const SocketSettings settings;
  const uid_t euid = geteuid();
  std::string socketPath;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  int lockFd = -1;
  // Held open for the moment there is no descriptor left: closed, it lets the longest waiting
  // client be accepted and turned away, so the listening socket does not stay readable and
  // wake the pool again and again. Used by the one thread accepting.
  int spareFd = -1;
  int listenFd = -1;
  int epollFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> pool;

  std::mutex mutex;  // guards what follows
  std::unordered_map<std::uint64_t, std::shared_ptr<ServerConnection>> connections;
  std::uint64_t nextId = kFirstConnectionId;
  std::deque<Work> queue;
  bool stopped = false;
};

ServiceCore::~ServiceCore() {
  for (int fd : {listenFd, epollFd, wakeFd, lockFd, spareFd})
    if (fd >= 0) close(fd);
}

void ServiceCore::Start() {
  auto self = shared_from_this();
  for (unsigned i = 0; i < settings.serverThreads; ++i) pool.emplace_back([self] { self->Run(); });
}

void ServiceCore::Run() {
  for (;;) {
    epoll_event event{};
    const int ready = epoll_wait(epollFd, &event, 1, -1);
    if (stopping.load()) return;
    if (ready <= 0) continue;
    if (event.data.u64 == kListenId) {
      AcceptAll();
    } else if (event.data.u64 == kWakeId) {
      std::uint64_t count = 0;
      if (read(wakeFd, &count, sizeof count) != sizeof count) continue;
      Work work;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) continue;
        work = std::move(queue.front());
        queue.pop_front();
      }
      if (work.frame)
        Serve(work.connection, std::move(*work.frame));
      else
        OnReadable(work.connection);
    } else {
      const bool writable = (event.data.u64 & kWritableBit) != 0;
      std::shared_ptr<ServerConnection> connection;
      {
        std::lock_guard lock(mutex);
        auto found = connections.find(event.data.u64 & ~kWritableBit);
        if (found != connections.end()) connection = found->second;
      }
      if (connection && writable)
        OnWritable(connection);
      else if (connection)
        OnReadable(connection);
    }
  }
}

void ServiceCore::AcceptAll() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && TurnAwayOneWithTheSpare()) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Accept",
               "service " + registration.serviceName + " cannot accept a connection at " + socketPath + ": " +
                   ErrnoText() + " (raise the limit of open files, or serve fewer clients)");
      break;
    }
    const std::optional<PeerCredentials> peer = PeerOf(fd);
    if (!peer || peer->uid != euid) {
      TurnAway(fd, peer ? peer->pid : 0,
               peer ? "this server runs as uid " + std::to_string(euid) + " and serves only that user, not uid " +
                          std::to_string(peer->uid)
                    : "the peer's credentials cannot be read: " + ErrnoText());
      continue;
    }
    const int writeFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (writeFd < 0) {
      TurnAway(fd, peer->pid, kNoDescriptorLeft);
      continue;
    }
    std::lock_guard lock(mutex);
    if (stopped) {
      close(writeFd);
      close(fd);
      break;
    }
    auto connection =
        std::make_shared<ServerConnection>(fd, writeFd, nextId++, *peer, registration, settings.limits);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = connection->id;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) continue;  // the connection closes its fd
    connections.emplace(connection->id, std::move(connection));
  }
  if (!stopping.load()) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListenId;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, listenFd, &event);
  }
}

// Answers `fd` with a refusal hello saying `reason`, writes the record and closes it.
void ServiceCore::TurnAway(int fd, pid_t pid, const std::string& reason) {
  std::string ignored;
  const std::vector<std::uint8_t> refusal = wire::EncodeServerHello({wire::kProtocolVersion, false, {}, reason});
  WriteBytes(fd, refusal.data(), refusal.size(), std::chrono::milliseconds(0), ignored);
  Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Accept",
         "service " + registration.serviceName + " refused a connection from pid " + std::to_string(pid) + ": " +
             reason);
  close(fd);
}

bool ServiceCore::TurnAwayOneWithTheSpare() {
  if (spareFd < 0) return false;
  close(spareFd);
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    const std::optional<PeerCredentials> peer = PeerOf(fd);
    TurnAway(fd, peer ? peer->pid : 0, kNoDescriptorLeft);
  }
  spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

ServiceCore::Greeting ServiceCore::Greet(ServerConnection& connection) {
  std::size_t size = 0;
  const std::uint8_t* data = connection.reader.Buffered(size);
  const wire::HelloResult<wire::ClientHello> parsed = wire::ParseClientHello(data, size);
  if (parsed.status == wire::ParseStatus::Incomplete) return Greeting::NeedMore;

  std::optional<std::string> refusal;
  if (parsed.status == wire::ParseStatus::Invalid) {
    refusal = parsed.error;
  } else if (parsed.hello.version != wire::kProtocolVersion) {
    refusal = "the client speaks runtime protocol version " + std::to_string(parsed.hello.version) +
              ", this server version " + std::to_string(wire::kProtocolVersion) +
              " (use the same runtime on both sides)";
  } else if (parsed.hello.serviceName != registration.serviceName) {
    refusal = "this socket serves " + registration.serviceName + ", not " + parsed.hello.serviceName;
  } else if (parsed.hello.moduleList != registration.moduleList) {
    refusal = "module lists differ: the client has " + Join(parsed.hello.moduleList) + ", the server " +
              Join(registration.moduleList) + " (build both sides from the same interface version)";
  }

  std::string error;
  if (refusal) {
    const std::vector<std::uint8_t> answer = wire::EncodeServerHello({wire::kProtocolVersion, false, {}, *refusal});
    WriteBytes(connection.fd, answer.data(), answer.size(), kWriteTimeout, error);
    Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Greet",
           "service " + registration.serviceName + " refused a client (pid " + std::to_string(connection.peer.pid) +
               "): " + *refusal);
    return Greeting::Refused;
  }
  connection.reader.Consume(parsed.consumed);
  wire::ServerHello accept{wire::kProtocolVersion, true, {}, {}};
  for (std::size_t i = 0; i < registration.moduleList.size(); ++i)
    accept.moduleIds.push_back(static_cast<std::uint8_t>(i + 1));  // the ids ConnectionBase gives
  const std::vector<std::uint8_t> answer = wire::EncodeServerHello(accept);
  if (!WriteBytes(connection.fd, answer.data(), answer.size(), kWriteTimeout, error)) return Greeting::Refused;
  connection.greeted = true;
  return Greeting::Done;
}

void ServiceCore::OnReadable(const std::shared_ptr<ServerConnection>& connection) {
  std::vector<Frame> frames;
  std::uint64_t taken = 0;  // their bytes
  std::optional<std::string> drop;
  bool ended = false;
  bool greetedNow = false;
  {
    std::lock_guard readLock(connection->readMutex);
    std::size_t room;
    std::uint64_t byteRoom;
    {
      std::lock_guard flowLock(connection->flowMutex);
      room = settings.limits.maxRequestsInFlight - std::min(settings.limits.maxRequestsInFlight, connection->inFlight);
      byteRoom = settings.limits.maxBytesInFlight -
                 std::min(settings.limits.maxBytesInFlight, connection->bytesInFlight);
    }
    for (;;) {
      if (!connection->greeted) {
        const Greeting greeting = Greet(*connection);
        if (greeting == Greeting::Refused) {
          ended = true;
          break;
        }
        greetedNow = greetedNow || greeting == Greeting::Done;
      }
      if (connection->greeted) {
        Frame frame;
        std::string error;
        wire::ParseStatus status = wire::ParseStatus::Incomplete;
        // The first frame is taken whatever its size; the budget holds back the ones behind it.
        while (frames.size() < room && taken < byteRoom &&
               (status = connection->reader.Next(frame, error)) == wire::ParseStatus::Complete) {
          taken += frame.header.payloadLength;
          frames.push_back(std::move(frame));
        }
        if (status == wire::ParseStatus::Invalid) {
          drop = error;
          break;
        }
        if (!frames.empty()) break;
      }
      const ssize_t got = connection->reader.ReadOnce(connection->fd);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // the client closed, or the socket failed: either way it is gone
      break;
    }
  }
  if (greetedNow) {
    connection->announced = true;
    if (auto connector = registration.connector.lock()) connector->ClientConnected(connection);
  }
  if (drop || ended) {
    Close(connection, drop);
    return;
  }
  {
    std::lock_guard flowLock(connection->flowMutex);
    connection->inFlight += frames.size();
    connection->bytesInFlight += taken;
    if (connection->inFlight >= settings.limits.maxRequestsInFlight ||
        connection->bytesInFlight >= settings.limits.maxBytesInFlight)
      connection->paused = true;
    else
      Arm(*connection);
  }
  if (frames.empty()) return;
  for (std::size_t i = 1; i < frames.size(); ++i) Enqueue({connection, std::move(frames[i])});
  Serve(connection, std::move(frames.front()));
}

void ServiceCore::Serve(const std::shared_ptr<ServerConnection>& connection, Frame frame) {
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  if (settings.frameTrace) {
    RequestIds(frame.payload.get(), objectId, methodId);
    TraceFrame("server receives request", frame.header.callId, objectId, methodId, frame.header.payloadLength);
  }
  std::shared_ptr<ByteStream> reply;
  try {
    reply = connection->Dispatch(std::move(frame.payload));
  } catch (const std::exception& error) {
    Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Serve",
           std::string("a request of service ") + registration.serviceName + " failed: " + error.what());
  }
  if (!connection->closed.load()) {
    const wire::FrameHeader header{reply ? reply->Size() : 0u, reply ? wire::FrameKind::Reply : wire::FrameKind::NoReply,
                                   frame.header.callId};
    if (settings.frameTrace)
      TraceFrame(reply ? "server sends reply" : "server sends no-reply", header.callId, objectId, methodId,
                 header.payloadLength);
    // A reply that has to wait for room is finished once it is written.
    if (!SendOrQueue(connection,
                     {{wire::EncodeFrameHeader(header), std::move(reply), 0}, frame.header.payloadLength}))
      return;
  }
  reply.reset();
  Finish(connection, 1, frame.header.payloadLength);
}

// Writes `frame` at once if no earlier reply waits and the socket takes all of it; otherwise it
// waits in the outbox, behind the others, for the socket to have room. Never blocks: a client
// that does not read must not hold a serving thread. True when done with the frame (written, or
// the connection failed and is closed), false when it waits.
bool ServiceCore::SendOrQueue(const std::shared_ptr<ServerConnection>& connection, PendingReply reply) {
  std::string error;
  {
    std::lock_guard lock(connection->writeMutex);
    const WriteProgress progress = connection->outbox.empty()
                                       ? WriteWithoutWaiting(connection->fd, reply.frame, error)
                                       : WriteProgress::Blocked;
    if (progress == WriteProgress::Done) return true;
    if (progress == WriteProgress::Blocked) {
      connection->outbox.push_back(std::move(reply));
      ArmWritable(*connection);
      return false;
    }
  }
  Close(connection, "cannot send a reply: " + error);
  return true;
}

void ServiceCore::OnWritable(const std::shared_ptr<ServerConnection>& connection) {
  std::size_t written = 0;
  std::uint64_t requestBytes = 0;
  std::string error;
  bool failed = false;
  {
    std::lock_guard lock(connection->writeMutex);
    while (!connection->outbox.empty()) {
      const WriteProgress progress =
          WriteWithoutWaiting(connection->fd, connection->outbox.front().frame, error);
      if (progress == WriteProgress::Blocked) break;
      if (progress == WriteProgress::Failed) {
        failed = true;
        break;
      }
      requestBytes += connection->outbox.front().requestBytes;
      connection->outbox.pop_front();
      ++written;
    }
    if (!failed && !connection->outbox.empty()) ArmWritable(*connection);
  }
  if (failed) {
    Close(connection, "cannot send a reply: " + error);
    return;
  }
  if (written > 0) Finish(connection, written, requestBytes);
}

void ServiceCore::Finish(const std::shared_ptr<ServerConnection>& connection, std::size_t served,
                         std::uint64_t bytes) {
  bool resume = false;
  {
    std::lock_guard flowLock(connection->flowMutex);
    connection->inFlight -= served;
    connection->bytesInFlight -= bytes;
    if (connection->paused && connection->inFlight < settings.limits.maxRequestsInFlight &&
        connection->bytesInFlight < settings.limits.maxBytesInFlight) {
      connection->paused = false;
      resume = true;
    }
  }
  // Frames may wait in the connection's buffer, which the kernel knows nothing of: read it on a
  // pool thread rather than waiting for the socket to become readable.
  if (resume && !connection->closed.load()) Enqueue({connection, std::nullopt});
}

void ServiceCore::Arm(ServerConnection& connection) {
  if (connection.closed.load()) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = connection.id;
  epoll_ctl(epollFd, EPOLL_CTL_MOD, connection.fd, &event);
}

// Needs the connection's `writeMutex`, which orders it after Close's removal.
void ServiceCore::ArmWritable(ServerConnection& connection) {
  if (connection.closed.load()) return;
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.u64 = connection.id | kWritableBit;
  epoll_ctl(epollFd, connection.writeRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.writeFd, &event);
  connection.writeRegistered = true;
}

void ServiceCore::Enqueue(Work work) {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    queue.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
}

void ServiceCore::Close(const std::shared_ptr<ServerConnection>& connection, const std::optional<std::string>& reason) {
  if (connection->closed.exchange(true)) return;
  epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
  std::deque<PendingReply> unsent;  // released outside the lock
  {
    std::lock_guard lock(connection->writeMutex);
    if (connection->writeRegistered) epoll_ctl(epollFd, EPOLL_CTL_DEL, connection->writeFd, nullptr);
    unsent.swap(connection->outbox);
  }
  shutdown(connection->fd, SHUT_RDWR);
  if (reason)
    Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Close",
           "service " + registration.serviceName + " dropped the connection of pid " +
               std::to_string(connection->peer.pid) + ": " + *reason + "; its other clients are still served");
  {
    std::lock_guard lock(mutex);
    connections.erase(connection->id);
  }
  // Stubs hold the connection and the connection's table holds the stubs: dropping them breaks
  // that cycle and releases the objects they served.
  connection->DropStubs();
  if (connection->announced.load())
    if (auto connector = registration.connector.lock()) static_cast<IReceiver&>(*connector).Disconnected(connection);
}

void ServiceCore::Stop() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    stopping = true;
    for (auto& [id, connection] : connections) open.push_back(connection);
    queue.clear();
  }
  epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
  // Remove the socket only if it is still ours: a later server may have replaced a stale one.
  struct stat info {};
  if (lstat(socketPath.c_str(), &info) == 0 && info.st_dev == socketDevice && info.st_ino == socketInode)
    unlink(socketPath.c_str());
  // The wake counter stays above zero from now on, so every pool thread returns from epoll_wait.
  const std::uint64_t many = 1ull << 40;
  [[maybe_unused]] ssize_t written = write(wakeFd, &many, sizeof many);
  for (const auto& connection : open) Close(connection, std::nullopt);
  const std::thread::id me = std::this_thread::get_id();
  for (std::thread& thread : pool) {
    if (thread.get_id() == me)
      thread.detach();  // misuse (Stop from a request of this service): the thread ends on its own
    else
      thread.join();
  }
  pool.clear();
  // Closed only now: a pool thread may have been re-arming it until it was joined.
  close(listenFd);
  listenFd = -1;
  close(lockFd);
  lockFd = -1;
  if (auto connector = registration.connector.lock()) static_cast<IServerListener&>(*connector).Disconnected();
}

namespace {

constexpr const char* kListen = "quorl::ipc::unix_socket::UnixSocketService::Listen";

std::unique_ptr<Service> Refuse(const std::string& text) {
  Report(kSource, __LINE__, kListen, text);
  return nullptr;
}

// Binds `fd` to `address`, replacing a stale socket (nobody accepts on it) but never a live one.
std::optional<std::string> BindReplacingStale(int fd, const sockaddr_un& address, const std::string& serviceName) {
  const std::string path = address.sun_path;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return std::nullopt;
  if (errno != EADDRINUSE) return "cannot bind " + path + ": " + ErrnoText();
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
    return path + " exists and is not a socket (remove it)";
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return "cannot make a socket: " + ErrnoText();
  const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int probeErrno = errno;
  close(probe);
  if (connected == 0 || probeErrno == EAGAIN) return "service " + serviceName + " is already served at " + path;
  if (probeErrno != ECONNREFUSED)
    return "cannot tell whether " + path + " is still served: " + std::strerror(probeErrno) + " (remove it if not)";
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return std::nullopt;
  return "cannot bind " + path + ": " + ErrnoText();
}

}  // namespace

std::unique_ptr<Service> UnixSocketService::Listen(ServiceRegistration registration, const SocketSettings& settings) {
  const std::string name = registration.serviceName;
  if (auto problem = CheckServiceName(name)) return Refuse("cannot serve " + name + ": " + *problem);
  const std::string directory = RuntimeDirectoryPath();
  if (auto problem = PrepareRuntimeDirectory(directory)) return Refuse("cannot serve " + name + ": " + *problem);
  const std::string path = SocketPathOf(directory, name);
  if (auto problem = CheckSocketPathLength(path)) return Refuse("cannot serve " + name + ": " + *problem);

  auto core = std::make_shared<ServiceCore>(std::move(registration), settings);
  core->socketPath = path;
  // The lock makes "is it served?" and "replace the stale socket" one step among servers.
  const std::string lockPath = path + ".lock";
  core->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (core->lockFd < 0) return Refuse("cannot serve " + name + ": cannot open " + lockPath + ": " + ErrnoText());
  if (flock(core->lockFd, LOCK_EX | LOCK_NB) != 0)
    return Refuse(errno == EWOULDBLOCK ? "service " + name + " is already served at " + path
                                       : "cannot serve " + name + ": cannot lock " + lockPath + ": " + ErrnoText());

  core->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  core->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (core->listenFd < 0) return Refuse("cannot serve " + name + ": cannot make a socket: " + ErrnoText());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (auto problem = BindReplacingStale(core->listenFd, address, name)) {
    const bool served = problem->find("already served") != std::string::npos;
    return Refuse(served ? *problem : "cannot serve " + name + ": " + *problem);
  }
  struct stat info {};
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &info) != 0 || listen(core->listenFd, SOMAXCONN) != 0) {
    const std::string problem = ErrnoText();
    unlink(path.c_str());
    return Refuse("cannot serve " + name + " at " + path + ": " + problem);
  }
  core->socketDevice = info.st_dev;
  core->socketInode = info.st_ino;

  core->epollFd = epoll_create1(EPOLL_CLOEXEC);
  core->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN | EPOLLONESHOT;
  listenEvent.data.u64 = kListenId;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeId;
  if (core->epollFd < 0 || core->wakeFd < 0 ||
      epoll_ctl(core->epollFd, EPOLL_CTL_ADD, core->listenFd, &listenEvent) != 0 ||
      epoll_ctl(core->epollFd, EPOLL_CTL_ADD, core->wakeFd, &wakeEvent) != 0) {
    const std::string problem = ErrnoText();
    unlink(path.c_str());
    return Refuse("cannot serve " + name + ": cannot set up event polling: " + problem);
  }
  core->Start();
  return std::make_unique<UnixSocketService>(std::move(core));
}

UnixSocketService::UnixSocketService(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}

UnixSocketService::~UnixSocketService() { Stop(); }

void UnixSocketService::Stop() { core_->Stop(); }

}  // namespace quorl::ipc::unix_socket
