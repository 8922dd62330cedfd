#include "UnixSocketService.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kFirstConnectionId = 2;
// A connection's socket is watched for requests level-triggered by its shard's thread alone, so
// it is never re-armed.
constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP;
constexpr int kEventsPerWait = 16;
// A shard thread held this long by one request has its ready sockets read by the pool instead.
constexpr std::chrono::milliseconds kStallAfter{1};
// Marks the event of a connection's write descriptor: the socket has room for waiting replies.
constexpr std::uint64_t kWritableBit = 1ull << 63;
// How long a handshake answer may wait for a client to make room for it, and how long waiting
// replies may go without the client taking a byte of them before it is dropped.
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

  std::mutex joinMutex;  // guards what follows
  std::uint64_t token = 0;  // of a client's first socket: what its further sockets name to join
  // Of a further socket: the connection whose tables its calls are served on. The client opens
  // further sockets for calls made at once, so that they do not queue behind one socket.
  std::shared_ptr<ServerConnection> primary;
  std::vector<std::weak_ptr<ServerConnection>> joined;  // of a first socket: the further ones

  int epollFd = -1;  // the event set of the shard that watches it
  std::atomic<std::size_t>* shardConnections = nullptr;  // that shard's count of connections

  std::mutex readMutex;  // held by the one thread reading (the event is one-shot; this makes it plain)
  FrameReader reader;
  bool greeted = false;
  // Set before the connection is published, read by the watchdog: a connection that has not
  // finished its hello by the handshake deadline is dropped.
  std::int64_t acceptedAt = 0;
  std::atomic<bool> helloDone{false};
  // Since when the outbox has held replies with none of their bytes taken; 0 while empty.
  // Written under `writeMutex`, read by the watchdog.
  std::atomic<std::int64_t> stalledSince{0};

  std::mutex writeMutex;  // guards what follows
  // Replies the socket had no room for, in order. They still count as in flight, so a client
  // that stops reading stops being read and holds at most the in-flight limit of them.
  std::deque<PendingReply> outbox;
  bool writeRegistered = false;

  std::mutex flowMutex;  // guards what follows
  std::size_t inFlight = 0;
  std::uint64_t bytesInFlight = 0;  // of the requests counted in `inFlight`
  bool paused = false;              // not watched because `inFlight` or `bytesInFlight` reached its limit
  bool resuming = false;            // a read turn that watches it again is queued
};

// A pool thread's piece of work taken from the queue: a frame to serve, a turn of reading a
// connection (no frame), or a turn of accepting (no connection).
struct Work {
  std::shared_ptr<ServerConnection> connection;
  std::optional<Frame> frame;
};

// One event set with the one thread that waits on it. Each connection is watched by one shard,
// so no two threads share a set: a set shared by the whole pool had every wait and every re-arm
// queue on the kernel's lock of that set. The shard's thread reads a request and serves it
// itself, with no hand-off; should one request hold it, the watchdog hands the set's other
// ready sockets to the pool.
struct alignas(64) Shard {
  int epollFd = -1;
  // When the thread took up what it is doing now (steady-clock nanoseconds), 0 while it waits.
  std::atomic<std::int64_t> busySince{0};
  std::atomic<std::size_t> connections{0};
  // How long the thread has been waiting for its next event, in nanoseconds, smoothed over the
  // last events; its thread's alone.
  std::int64_t gapNanos = 0;
};


std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Hard to guess, and made without a descriptor (a server out of them still greets its clients).
// Only sockets of this user can present it anyway; a clock and a count stand in should the
// kernel's generator fail.
std::uint64_t NewToken() {
  static std::atomic<std::uint64_t> count{0};
  std::uint64_t token = 0;
  if (getrandom(&token, sizeof token, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token))
    token = static_cast<std::uint64_t>(Now()) * 0x9E3779B97F4A7C15ull;
  token ^= count.fetch_add(1) + 1;
  return token != 0 ? token : 1;
}

}  // namespace

struct ServiceCore : std::enable_shared_from_this<ServiceCore> {
  ServiceCore(ServiceRegistration r, const SocketSettings& s) : registration(std::move(r)), settings(s) {}
  ~ServiceCore();

  void Start();
  void Poll(Shard& shard);
  // The next events of `shard`'s set, looked for a while first when requests come fast.
  int WaitForEvents(Shard& shard, epoll_event* events);
  void Work();
  void Watchdog();
  // Drops the connections whose hello is not done `handshakeTimeout` after they were accepted,
  // and those whose waiting replies have not moved for MERVALOX_REPLY_TIMEOUT_MS.
  void DropStuckConnections(std::int64_t now);
  std::int64_t nextStuckCheck = 0;  // the watchdog's alone
  // One event of a shard's set: handled on this thread, or handed to the pool.
  void Handle(std::uint64_t eventId, bool here);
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
  void Watch(ServerConnection& connection, bool readable);
  void ArmWritable(ServerConnection& connection);
  void Enqueue(struct Work work);
  void Close(const std::shared_ptr<ServerConnection>& connection, const std::optional<std::string>& reason);
  void Stop();

  const ServiceRegistration registration;
  const SocketSettings settings;
  const uid_t euid = geteuid();
  std::string socketPath;
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  int lockFd = -1;
  // Held by the one thread accepting: the listening socket's event may reach a shard and the
  // pool at once, and a second accept could take the descriptor the spare is to get back.
  std::mutex acceptMutex;
  // Held open for the moment there is no descriptor left: closed, it lets the longest waiting
  // client be accepted and turned away, so the listening socket does not stay readable and
  // wake the threads again and again. Guarded by `acceptMutex` after Listen.
  int spareFd = -1;
  int listenFd = -1;
  int stopFd = -1;  // readable once the service stops; wakes every shard
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<unsigned> spinners{0};  // shard threads looking for work without sleeping
  std::vector<std::thread> pool;  // the shards' threads, the workers and the watchdog

  // The open connections by id, spread over buckets with a lock each, since every event is
  // looked up here.
  struct alignas(64) Bucket {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<ServerConnection>> connections;
  };
  static constexpr std::size_t kBuckets = 64;
  std::array<Bucket, kBuckets> buckets;
  Bucket& BucketOf(std::uint64_t id) { return buckets[id % kBuckets]; }

  std::mutex mutex;  // guards what follows, and the adding of connections
  std::uint64_t nextId = kFirstConnectionId;
  std::size_t openConnections = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ServerConnection>> byToken;  // first sockets
  std::deque<struct Work> queue;
  std::condition_variable workReady;
  std::condition_variable watchdogWake;
  bool stopped = false;
};

ServiceCore::~ServiceCore() {
  for (int fd : {listenFd, stopFd, lockFd, spareFd})
    if (fd >= 0) close(fd);
  for (const auto& shard : shards)
    if (shard->epollFd >= 0) close(shard->epollFd);
}

void ServiceCore::Start() {
  auto self = shared_from_this();
  for (const auto& shard : shards) pool.emplace_back([self, s = shard.get()] { self->Poll(*s); });
  for (unsigned i = 0; i < settings.serverThreads; ++i) pool.emplace_back([self] { self->Work(); });
  pool.emplace_back([self] { self->Watchdog(); });
}

void ServiceCore::Poll(Shard& shard) {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = WaitForEvents(shard, events);
    if (stopping.load()) return;
    if (ready <= 0) continue;
    shard.busySince.store(Now(), std::memory_order_relaxed);
    // The first event is served here; the others go to the pool first, so as not to wait for it.
    for (int i = ready - 1; i >= 0; --i) Handle(events[i].data.u64, i == 0);
    shard.busySince.store(0, std::memory_order_relaxed);
  }
}

int ServiceCore::WaitForEvents(Shard& shard, epoll_event* events) {
  const std::int64_t spin = std::chrono::nanoseconds(settings.serverSpin).count();
  const std::int64_t idleSince = Now();
  int ready = 0;
  // While requests have been following each other closely, look for the next one without
  // sleeping: waking a sleeping thread costs the kernel more than serving a request. Few threads
  // look at once, so that they never keep the serving ones from a core.
  if (spin > 0 && shard.gapNanos <= spin) {
    if (spinners.fetch_add(1, std::memory_order_relaxed) < settings.serverSpinners) {
      do {
        ready = epoll_wait(shard.epollFd, events, kEventsPerWait, 0);
      } while (ready == 0 && Now() - idleSince < spin);
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
  }
  if (ready == 0) ready = epoll_wait(shard.epollFd, events, kEventsPerWait, -1);
  if (ready > 0) shard.gapNanos += (Now() - idleSince - shard.gapNanos) / 8;
  return ready;
}

void ServiceCore::Handle(std::uint64_t eventId, bool here) {
  if (eventId == kStopId) return;
  if (eventId == kListenId) {
    if (here)
      AcceptAll();
    else
      Enqueue({nullptr, std::nullopt});
    return;
  }
  const bool writable = (eventId & kWritableBit) != 0;
  const std::uint64_t id = eventId & ~kWritableBit;
  std::shared_ptr<ServerConnection> connection;
  {
    Bucket& bucket = BucketOf(id);
    std::lock_guard lock(bucket.mutex);
    auto found = bucket.connections.find(id);
    if (found != bucket.connections.end()) connection = found->second;
  }
  if (!connection) return;
  if (writable)
    OnWritable(connection);  // never waits
  else if (here)
    OnReadable(connection);
  else
    Enqueue({std::move(connection), std::nullopt});
}

void ServiceCore::Work() {
  for (;;) {
    struct Work work;
    {
      std::unique_lock lock(mutex);
      workReady.wait(lock, [this] { return stopped || !queue.empty(); });
      if (stopped) return;
      work = std::move(queue.front());
      queue.pop_front();
    }
    if (!work.connection)
      AcceptAll();
    else if (work.frame)
      Serve(work.connection, std::move(*work.frame));
    else
      OnReadable(work.connection);
  }
}

void ServiceCore::Watchdog() {
  std::unique_lock lock(mutex);
  while (!stopped) {
    // Nothing can stall while no client is connected.
    if (openConnections == 0) {
      watchdogWake.wait(lock);
      continue;
    }
    watchdogWake.wait_for(lock, kStallAfter);
    if (stopped) return;
    lock.unlock();
    const std::int64_t now = Now();
    for (const auto& shard : shards) {
      const std::int64_t since = shard->busySince.load(std::memory_order_relaxed);
      if (since == 0 || now - since < std::chrono::nanoseconds(kStallAfter).count()) continue;
      // Level-triggered: what the pool does not read here is reported again, to whichever waits.
      epoll_event events[kEventsPerWait];
      const int ready = epoll_wait(shard->epollFd, events, kEventsPerWait, 0);
      for (int i = 0; i < ready; ++i) Handle(events[i].data.u64, false);
    }
    if (now >= nextStuckCheck) {
      // A fraction of the deadlines between looks, so none overstays them by much.
      std::chrono::milliseconds shortest = settings.replyTimeout;
      if (settings.handshakeTimeout.count() > 0) shortest = std::min(shortest, settings.handshakeTimeout);
      nextStuckCheck = now + std::chrono::nanoseconds(shortest).count() / 4;
      DropStuckConnections(now);
    }
    lock.lock();
  }
}

void ServiceCore::DropStuckConnections(std::int64_t now) {
  const std::int64_t helloDeadline = std::chrono::nanoseconds(settings.handshakeTimeout).count();
  const std::int64_t replyDeadline = std::chrono::nanoseconds(settings.replyTimeout).count();
  std::vector<std::pair<std::shared_ptr<ServerConnection>, std::string>> stuck;
  for (Bucket& bucket : buckets) {
    std::lock_guard lock(bucket.mutex);
    for (const auto& [id, connection] : bucket.connections) {
      const std::int64_t stalled = connection->stalledSince.load();
      if (helloDeadline > 0 && !connection->helloDone.load() && now - connection->acceptedAt > helloDeadline)
        stuck.emplace_back(connection, "it sent no complete hello within MERVALOX_HANDSHAKE_TIMEOUT_MS=" +
                                           std::to_string(settings.handshakeTimeout.count()) + " ms");
      else if (stalled != 0 && now - stalled > replyDeadline)
        stuck.emplace_back(connection, "it has taken no byte of its replies for MERVALOX_REPLY_TIMEOUT_MS=" +
                                           std::to_string(settings.replyTimeout.count()) + " ms");
    }
  }
  for (const auto& [connection, reason] : stuck) Close(connection, reason);
}

void ServiceCore::AcceptAll() {
  // Whoever holds it accepts until nothing waits; a connection it misses keeps the socket readable.
  std::unique_lock accepting(acceptMutex, std::try_to_lock);
  if (!accepting) return;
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
    // The shard with the fewest connections, the first of equals: a few clients keep meeting the
    // same few threads, whose caches and allocator arenas are warm.
    Shard* shard = shards.front().get();
    for (const auto& candidate : shards)
      if (candidate->connections.load() < shard->connections.load()) shard = candidate.get();
    shard->connections.fetch_add(1);
    connection->epollFd = shard->epollFd;
    connection->acceptedAt = Now();
    connection->shardConnections = &shard->connections;
    {
      Bucket& bucket = BucketOf(connection->id);
      std::lock_guard bucketLock(bucket.mutex);
      bucket.connections.emplace(connection->id, connection);
    }
    epoll_event event{};
    event.events = kReadable;
    event.data.u64 = connection->id;
    if (epoll_ctl(connection->epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
      Bucket& bucket = BucketOf(connection->id);
      std::lock_guard bucketLock(bucket.mutex);
      bucket.connections.erase(connection->id);
      shard->connections.fetch_sub(1);
      continue;  // the connection closes its fds
    }
    if (openConnections++ == 0) watchdogWake.notify_one();
  }
  // One-shot, so that one thread at a time accepts (the watchdog may hand the turn to the pool).
  if (!stopping.load()) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kListenId;
    epoll_ctl(shards.front()->epollFd, EPOLL_CTL_MOD, listenFd, &event);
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

// Needs `acceptMutex`.
bool ServiceCore::TurnAwayOneWithTheSpare() {
  if (spareFd < 0) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // lost to another use before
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
  auto self = std::static_pointer_cast<ServerConnection>(connection.shared_from_this());
  std::shared_ptr<ServerConnection> primary;
  if (!refusal && parsed.hello.joinToken != 0) {
    {
      std::lock_guard lock(mutex);
      auto found = byToken.find(parsed.hello.joinToken);
      if (found != byToken.end()) primary = found->second.lock();
    }
    if (primary && primary->peer.uid == connection.peer.uid) {
      std::lock_guard lock(primary->joinMutex);
      // A connection being closed has taken its list already: it would not close this one.
      if (primary->closed.load())
        primary.reset();
      else
        primary->joined.push_back(self);
    } else {
      primary.reset();
    }
    if (!primary) refusal = "the connection this socket would join has ended";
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
  if (primary) {
    std::lock_guard lock(connection.joinMutex);
    connection.primary = primary;
    accept.token = primary->token;
  } else {
    {
      std::lock_guard lock(connection.joinMutex);
      connection.token = NewToken();
      accept.token = connection.token;
    }
    std::lock_guard lock(mutex);
    byToken.emplace(accept.token, self);
  }
  for (std::size_t i = 0; i < registration.moduleList.size(); ++i)
    accept.moduleIds.push_back(static_cast<std::uint8_t>(i + 1));  // the ids ConnectionBase gives
  const std::vector<std::uint8_t> answer = wire::EncodeServerHello(accept);
  if (!WriteBytes(connection.fd, answer.data(), answer.size(), kWriteTimeout, error)) return Greeting::Refused;
  connection.greeted = true;
  connection.helloDone = true;
  return Greeting::Done;
}

void ServiceCore::OnReadable(const std::shared_ptr<ServerConnection>& connection) {
  std::vector<Frame> frames;
  std::uint64_t taken = 0;  // their bytes
  std::optional<std::string> drop;
  bool ended = false;
  bool greetedNow = false;
  bool mayHaveMore = false;
  bool heldBack = false;  // the budget stopped the taking of frames, so more may be buffered
  {
    std::lock_guard readLock(connection->readMutex);
    std::size_t room;
    std::uint64_t byteRoom;
    {
      std::lock_guard flowLock(connection->flowMutex);
      room = settings.limits.maxRequestsInFlight - std::min(settings.limits.maxRequestsInFlight, connection->inFlight);
      byteRoom = settings.limits.maxBytesInFlight -
                 std::min(settings.limits.maxBytesInFlight, connection->bytesInFlight);
      if (connection->greeted && (room == 0 || byteRoom == 0)) {
        // Full already, by what another turn took since this one was queued: reading now could
        // only fill the buffer, and a read into no room would look like the client hanging up.
        // The request that finishes next queues the turn that reads on.
        if (!connection->paused) Watch(*connection, false);
        connection->paused = true;
        connection->resuming = false;
        return;
      }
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
        heldBack = status == wire::ParseStatus::Complete;
        if (!frames.empty()) break;
      }
      const ssize_t got = connection->reader.ReadOnce(connection->fd);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;  // the client closed, or the socket failed: either way it is gone
      break;
    }
    mayHaveMore = connection->reader.LastReadFilled();
  }
  if (greetedNow && !connection->primary) {
    connection->announced = true;
    if (auto connector = registration.connector.lock()) connector->ClientConnected(connection);
  }
  if (drop || ended) {
    Close(connection, drop);
    return;
  }
  {
    // A full connection is not watched until a read turn finds room again.
    std::lock_guard flowLock(connection->flowMutex);
    connection->inFlight += frames.size();
    connection->bytesInFlight += taken;
    const bool full = connection->inFlight >= settings.limits.maxRequestsInFlight ||
                      connection->bytesInFlight >= settings.limits.maxBytesInFlight;
    if (full != connection->paused) Watch(*connection, !full);
    connection->paused = full;
    connection->resuming = false;
    // Every frame left in the reader's buffer has a read turn coming: the kernel does not know of
    // them, so watching the socket alone may never wake anyone for them. Paused, the request that
    // finishes next queues that turn; not paused (requests finished while this turn read, so the
    // budget it read with was smaller than the room there is now), this turn queues it.
    if (heldBack && !full) mayHaveMore = true;
  }
  if (frames.empty()) return;
  for (std::size_t i = 1; i < frames.size(); ++i) Enqueue({connection, std::move(frames[i])});
  // Bytes that did not fit this read are read by the pool, not left for this thread's next turn.
  if (mayHaveMore) Enqueue({connection, std::nullopt});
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
    // A further socket of a connection serves its calls on that connection's tables.
    ServerConnection& target = connection->primary ? *connection->primary : *connection;
    reply = target.Dispatch(std::move(frame.payload));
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
      if (connection->outbox.empty()) connection->stalledSince = Now();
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
    bool moved = false;
    while (!connection->outbox.empty()) {
      const std::size_t before = connection->outbox.front().frame.written;
      const WriteProgress progress =
          WriteWithoutWaiting(connection->fd, connection->outbox.front().frame, error);
      moved = moved || connection->outbox.front().frame.written != before;
      if (progress == WriteProgress::Blocked) break;
      if (progress == WriteProgress::Failed) {
        failed = true;
        break;
      }
      requestBytes += connection->outbox.front().requestBytes;
      connection->outbox.pop_front();
      ++written;
    }
    if (connection->outbox.empty())
      connection->stalledSince = 0;
    else if (moved)
      connection->stalledSince = Now();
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
    // The read turn below watches the connection again; until then it stays paused.
    if (connection->paused && !connection->resuming && connection->inFlight < settings.limits.maxRequestsInFlight &&
        connection->bytesInFlight < settings.limits.maxBytesInFlight) {
      connection->resuming = true;
      resume = true;
    }
  }
  // Frames may wait in the connection's buffer, which the kernel knows nothing of: read it on a
  // pool thread rather than waiting for the socket to become readable.
  if (resume && !connection->closed.load()) Enqueue({connection, std::nullopt});
}

void ServiceCore::Watch(ServerConnection& connection, bool readable) {
  if (connection.closed.load()) return;
  epoll_event event{};
  event.events = readable ? kReadable : 0;
  event.data.u64 = connection.id;
  epoll_ctl(connection.epollFd, EPOLL_CTL_MOD, connection.fd, &event);
}

// Needs the connection's `writeMutex`, which orders it after Close's removal.
void ServiceCore::ArmWritable(ServerConnection& connection) {
  if (connection.closed.load()) return;
  epoll_event event{};
  event.events = EPOLLOUT | EPOLLONESHOT;
  event.data.u64 = connection.id | kWritableBit;
  epoll_ctl(connection.epollFd, connection.writeRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.writeFd,
            &event);
  connection.writeRegistered = true;
}

void ServiceCore::Enqueue(struct Work work) {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    queue.push_back(std::move(work));
  }
  workReady.notify_one();
}

void ServiceCore::Close(const std::shared_ptr<ServerConnection>& connection, const std::optional<std::string>& reason) {
  if (connection->closed.exchange(true)) return;
  epoll_ctl(connection->epollFd, EPOLL_CTL_DEL, connection->fd, nullptr);
  std::deque<PendingReply> unsent;  // released outside the lock
  {
    std::lock_guard lock(connection->writeMutex);
    if (connection->writeRegistered) epoll_ctl(connection->epollFd, EPOLL_CTL_DEL, connection->writeFd, nullptr);
    unsent.swap(connection->outbox);
  }
  shutdown(connection->fd, SHUT_RDWR);
  if (reason)
    Report(kSource, __LINE__, "quorl::ipc::unix_socket::UnixSocketService::Close",
           "service " + registration.serviceName + " dropped the connection of pid " +
               std::to_string(connection->peer.pid) + ": " + *reason + "; its other clients are still served");
  bool removed;
  {
    Bucket& bucket = BucketOf(connection->id);
    std::lock_guard lock(bucket.mutex);
    removed = bucket.connections.erase(connection->id) == 1;
  }
  if (removed) {
    connection->shardConnections->fetch_sub(1);
    std::lock_guard lock(mutex);
    --openConnections;
  }
  // Stubs hold the connection and the connection's table holds the stubs: dropping them breaks
  // that cycle and releases the objects they served.
  connection->DropStubs();
  if (connection->announced.load())
    if (auto connector = registration.connector.lock()) static_cast<IReceiver&>(*connector).Disconnected(connection);

  // The sockets of one connection end together, as the client's end of them does.
  std::shared_ptr<ServerConnection> primary;
  std::vector<std::weak_ptr<ServerConnection>> joined;
  std::uint64_t token;
  {
    std::lock_guard lock(connection->joinMutex);
    primary = connection->primary;
    joined.swap(connection->joined);
    token = connection->token;
  }
  if (token != 0) {
    std::lock_guard lock(mutex);
    byToken.erase(token);
  }
  for (const auto& weak : joined)
    if (auto other = weak.lock()) Close(other, std::nullopt);
  if (primary) Close(primary, std::nullopt);
}

void ServiceCore::Stop() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    stopping = true;
    queue.clear();
  }
  workReady.notify_all();
  watchdogWake.notify_all();
  // No connection is added once `stopped` is set.
  for (Bucket& bucket : buckets) {
    std::lock_guard lock(bucket.mutex);
    for (auto& [id, connection] : bucket.connections) open.push_back(connection);
  }
  epoll_ctl(shards.front()->epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
  // Remove the socket only if it is still ours: a later server may have replaced a stale one.
  struct stat info {};
  if (lstat(socketPath.c_str(), &info) == 0 && info.st_dev == socketDevice && info.st_ino == socketInode)
    unlink(socketPath.c_str());
  // The stop counter stays above zero from now on, so every shard's thread returns from epoll_wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(stopFd, &one, sizeof one);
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

std::unique_ptr<Service> Refuse(FailureKind kind, const std::string& text) {
  SetLastFailure({kind, text});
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
  if (auto problem = CheckServiceName(name))
    return Refuse(FailureKind::kOther, "cannot serve " + name + ": " + *problem);
  const std::string directory = RuntimeDirectoryPath();
  if (auto problem = PrepareRuntimeDirectory(directory))
    return Refuse(FailureKind::kUnusableDirectory, "cannot serve " + name + ": " + *problem);
  const std::string path = SocketPathOf(directory, name);
  if (auto problem = CheckSocketPathLength(path))
    return Refuse(FailureKind::kUnusableDirectory, "cannot serve " + name + ": " + *problem);

  auto core = std::make_shared<ServiceCore>(std::move(registration), settings);
  core->socketPath = path;
  // The lock makes "is it served?" and "replace the stale socket" one step among servers.
  const std::string lockPath = path + ".lock";
  core->lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (core->lockFd < 0)
    return Refuse(FailureKind::kUnusableDirectory,
                  "cannot serve " + name + ": cannot open " + lockPath + ": " + ErrnoText());
  if (flock(core->lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Refuse(FailureKind::kAlreadyServed, "service " + name + " is already served at " + path);
    return Refuse(FailureKind::kOther,
                  "cannot serve " + name + ": cannot lock " + lockPath + ": " + ErrnoText());
  }

  core->spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  core->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (core->listenFd < 0)
    return Refuse(FailureKind::kOther, "cannot serve " + name + ": cannot make a socket: " + ErrnoText());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (auto problem = BindReplacingStale(core->listenFd, address, name)) {
    const bool served = problem->find("already served") != std::string::npos;
    return Refuse(served ? FailureKind::kAlreadyServed : FailureKind::kOther,
                  served ? *problem : "cannot serve " + name + ": " + *problem);
  }
  struct stat info {};
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &info) != 0 || listen(core->listenFd, SOMAXCONN) != 0) {
    const std::string problem = ErrnoText();
    unlink(path.c_str());
    return Refuse(FailureKind::kOther, "cannot serve " + name + " at " + path + ": " + problem);
  }
  core->socketDevice = info.st_dev;
  core->socketInode = info.st_ino;

  core->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool polling = core->stopFd >= 0;
  epoll_event stopEvent{};
  stopEvent.events = EPOLLIN;
  stopEvent.data.u64 = kStopId;
  for (unsigned i = 0; polling && i < settings.serverThreads; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epollFd = epoll_create1(EPOLL_CLOEXEC);
    polling = shard->epollFd >= 0 && epoll_ctl(shard->epollFd, EPOLL_CTL_ADD, core->stopFd, &stopEvent) == 0;
    core->shards.push_back(std::move(shard));
  }
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN | EPOLLONESHOT;
  listenEvent.data.u64 = kListenId;
  if (!polling || core->shards.empty() ||
      epoll_ctl(core->shards.front()->epollFd, EPOLL_CTL_ADD, core->listenFd, &listenEvent) != 0) {
    const std::string problem = ErrnoText();
    unlink(path.c_str());
    return Refuse(FailureKind::kOther, "cannot serve " + name + ": cannot set up event polling: " + problem);
  }
  core->Start();
  return std::make_unique<UnixSocketService>(std::move(core));
}

UnixSocketService::UnixSocketService(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}

UnixSocketService::~UnixSocketService() { Stop(); }

void UnixSocketService::Stop() { core_->Stop(); }

}  // namespace quorl::ipc::unix_socket
