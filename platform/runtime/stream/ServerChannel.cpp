// One channel of a service: its hello, then read, run, reply, on a thread of its own while busy.
#include "ServerChannel.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "../RuntimeRecords.h"
#include "FrameTrace.h"
#include "FrameWriter.h"
#include "Handshake.h"
#include "ServerConnection.h"
#include "ServingThread.h"
#include "StreamServer.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/ServerChannel";
constexpr const char* kNoMemory = "the server has no memory left to serve it";

Deadline After(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Deadline::max();
}

// A frame charged to the budget must bring MERVALOX_FRAME_MIN_BYTES_PER_S over each such window
// but the first, so that a peer that stops holds its room for seconds, not for its whole deadline.
constexpr auto kPaceWindow = std::chrono::seconds(1);

// Of `bytes` held for one frame, what the server budget is charged.
std::uint64_t Charged(std::uint64_t bytes) {
  return bytes > ServerBudget::kFree ? bytes - ServerBudget::kFree : 0;
}

}  // namespace

ServerChannel::ServerChannel(StreamServer& server, std::shared_ptr<Channel> channel, std::string peer,
                             ProcessKey process)
    : server_(server),
      channel_(std::move(channel)),
      peer_(std::move(peer)),
      process_(process),
      reader_(server.Config().limits.maxFrameBytes, true, true) {}

ServerChannel::~ServerChannel() {
  ServerBudget& budget = server_.Budget();
  budget.Release(charged_, process_);
  if (const std::uint64_t held = reader_.HeldBytes(); held > 0) budget.Freed(held);
}

void ServerChannel::Run() {
  std::optional<std::string> drop;
  // Why the channel ended when it ended in a catch handler, which allocates nothing: a thread
  // that runs out of memory drops its channel, and the service goes on.
  const char* failed = nullptr;
  FixedText failure;
  Read end = Read::kEnd;
  for (;;) {
    try {
      end = connection_ || Greet(drop) ? Serve(drop) : Read::kEnd;
    } catch (const std::bad_alloc&) {
      failed = kNoMemory;
      end = Read::kEnd;
    } catch (const std::exception& error) {
      failed = (failure << "serving it failed: " << error.what()).c_str();
      end = Read::kEnd;
    }
    if (end != Read::kIdle) break;
    if (server_.ParkIdle(shared_from_this())) return;
    // Not parked (the service stops, or no memory to park it): the thread stays with it.
  }
  End(failed != nullptr ? failed : drop ? drop->c_str() : nullptr, end == Read::kHungUp);
}

void ServerChannel::Closed() { End(nullptr, true); }

void ServerChannel::End(const char* drop, bool hungUp) {
  if (std::exchange(ended_, true)) return;
  constexpr const char* kEnd = "quorl::ipc::stream::ServerChannel::End";
  // The record comes before the peer sees its channel end, so that one who saw it end finds it.
  if (connection_) {
    if (hungUp && !first_) {
      connection_->RemoveChannel(*channel_);
      server_.TraceChannel(kSource, __LINE__, kEnd, [&] {
        return "closed a channel of the connection of " + peer_ + " (its client closed it)";
      });
    } else {
      connection_->Close(drop, hungUp ? "its client closed it" : "its channel ended");
    }
  } else if (drop != nullptr) {
    RecordDropped(server_.Registration().serviceName, peer_, drop);
  }
  channel_->Shutdown();
  server_.ChannelEnds(*this, connection_ != nullptr);
}

bool ServerChannel::Greet(std::optional<std::string>& drop) {
  const Settings& settings = server_.Config();
  const ServiceRegistration& registration = server_.Registration();
  const Deadline deadline = After(settings.handshakeTimeout);
  wire::HelloResult<wire::ClientHello> parsed;
  for (;;) {
    std::size_t size = 0;
    const std::uint8_t* data = reader_.Buffered(size);
    parsed = wire::ParseClientHello(data, size);
    if (parsed.status != wire::ParseStatus::Incomplete) break;
    std::size_t room = 0;
    std::uint8_t* at = reader_.Room(room);
    const IoResult read = channel_->ReadSome(at, room, deadline);
    if (read.status == IoStatus::kTimedOut)
      drop = "it sent no complete hello within " +
             SettingText("MERVALOX_HANDSHAKE_TIMEOUT_MS", settings.handshakeTimeout);
    if (read.status != IoStatus::kDone) return false;
    reader_.Commit(read.bytes);
  }
  std::optional<std::string> refusal =
      parsed.status == wire::ParseStatus::Invalid
          ? std::optional<std::string>(parsed.error)
          : RefusalOf(parsed.hello, registration.serviceName, registration.moduleList);
  if (!refusal) {
    std::string reason;
    const std::uint64_t token = parsed.hello.joinToken;
    first_ = token == 0;
    connection_ = first_ ? server_.Open(channel_, peer_, process_, reason)
                         : server_.Join(token, channel_, process_, reason);
    if (connection_)
      server_.Greeted(*this);
    else
      refusal = reason;
  }
  if (refusal) {
    Refuse(*refusal, deadline);
    return false;
  }
  reader_.Consume(parsed.consumed);
  if (WriteBytes(*channel_, AcceptingHello(registration.moduleList.size(), connection_->Token()), deadline)
          .status != IoStatus::kDone)
    return false;
  if (first_) connection_->Announce();
  server_.TraceChannel(kSource, __LINE__, "quorl::ipc::stream::ServerChannel::Greet", [&] {
    return first_ ? "opened a connection for " + peer_
                  : "joined a channel of " + peer_ + " to its connection";
  });
  return true;
}

void ServerChannel::Refuse(const std::string& reason, Deadline deadline) {
  server_.RecordRefusal(kSource, __LINE__, "quorl::ipc::stream::ServerChannel::Greet",
                        "refused a client (" + peer_ + "): " + reason);
  WriteBytes(*channel_, RefusingHello(reason), deadline);
}

std::string ServerChannel::AtBudget(const std::string& what) const {
  const ServerBudget& budget = server_.Budget();
  return "the service is at its memory budget (MERVALOX_SERVER_BUDGET_BYTES=" +
         std::to_string(budget.Limit()) + ") and found no room for " + what;
}

ServerChannel::Read ServerChannel::Serve(std::optional<std::string>& drop) {
  for (;;) {
    Frame frame;
    const Read read = ReadFrame(frame, drop);
    if (read != Read::kFrame) return read;
    if (!Answer(frame, drop)) return Read::kEnd;
  }
}

ServerChannel::Read ServerChannel::ReadFrame(Frame& frame, std::optional<std::string>& drop) {
  const Settings& settings = server_.Config();
  bool begun = false;
  Deadline start{};
  for (;;) {
    std::string error;
    const wire::ParseStatus status = reader_.Next(frame, error);
    if (status == wire::ParseStatus::Complete) return Read::kFrame;
    if (status == wire::ParseStatus::Invalid) {
      drop = error;
      return Read::kEnd;
    }
    // Between frames the read waits until the channel counts as idle; once a frame has begun, it
    // must come whole by a deadline that grows with its size.
    Deadline deadline = Deadline::max();
    if (reader_.InFrame()) {
      if (!begun) {
        begun = true;
        start = Clock::now();
      }
      if (const std::uint32_t length = reader_.AwaitingRoom(); length > 0) {
        if (!ReadChargedFrame(length, start, drop)) return Read::kEnd;
        continue;
      }
      deadline = start + settings.FrameDeadline(reader_.LargePayloadLength());
    }
    std::size_t room = 0;
    std::uint8_t* at = reader_.Room(room);
    const IoResult read = deadline == Deadline::max() ? channel_->ReadWithin(at, room, settings.channelIdle)
                                                      : channel_->ReadSome(at, room, deadline);
    if (read.status == IoStatus::kDone) {
      reader_.Commit(read.bytes);
      continue;
    }
    const bool between = !reader_.InFrame();
    if (read.status == IoStatus::kTimedOut) {
      if (between) return Read::kIdle;
      drop = FrameLate(reader_.LargePayloadLength());
      return Read::kEnd;
    }
    // Closed or failed: the client is gone either way.
    return between && read.status == IoStatus::kClosed ? Read::kHungUp : Read::kEnd;
  }
}

bool ServerChannel::ReadChargedFrame(std::uint32_t length, Deadline begun, std::optional<std::string>& drop) {
  const Settings& settings = server_.Config();
  ServerBudget& budget = server_.Budget();
  const Deadline asked = Clock::now();
  if (!budget.Reserve(Charged(length), process_, asked + settings.budgetWait)) {
    // A stop woke it: nothing to record.
    if (!budget.Stopped())
      drop = AtBudget("a frame of " + std::to_string(length) + " bytes within " +
                      SettingText("MERVALOX_SERVER_BUDGET_WAIT_MS", settings.budgetWait));
    return false;
  }
  charged_ = Charged(length);
  reader_.MakeRoom();
  const Deadline granted = Clock::now();
  // The wait for room is the server's time, not the frame's.
  const Deadline deadline = begun + (granted - asked) + settings.FrameDeadline(length);
  // Each window after the first must bring the least rate, or the rest of the frame.
  Deadline windowEnds = granted + kPaceWindow;
  bool firstWindow = true;
  std::uint32_t mark = 0;
  while (reader_.LargePayloadFilled() < length) {
    std::size_t room = 0;
    std::uint8_t* at = reader_.Room(room);
    const IoResult read = channel_->ReadSome(at, room, std::min(deadline, windowEnds));
    if (read.status == IoStatus::kDone)
      reader_.Commit(read.bytes);
    else if (read.status != IoStatus::kTimedOut)
      return false;  // closed or failed: the client is gone either way
    const Deadline now = Clock::now();
    const std::uint32_t filled = reader_.LargePayloadFilled();
    if (filled == length) break;
    if (now >= deadline) {
      drop = FrameLate(length);
      return false;
    }
    if (now < windowEnds) continue;
    const std::uint64_t rate = settings.frameMinBytesPerSecond;
    if (!firstWindow && filled - mark < std::min<std::uint64_t>(rate, length - mark)) {
      drop = "its frame of " + std::to_string(length) + " bytes, holding " + std::to_string(charged_) +
             " bytes of the server budget, came slower than MERVALOX_FRAME_MIN_BYTES_PER_S=" +
             std::to_string(rate);
      return false;
    }
    firstWindow = false;
    mark = filled;
    windowEnds = now + kPaceWindow;
  }
  return true;
}

std::string ServerChannel::FrameLate(std::uint32_t largePayload) const {
  const Settings& settings = server_.Config();
  return "the rest of a frame did not come within " +
         SettingText("MERVALOX_FRAME_TIMEOUT_MS", settings.frameTimeout) +
         (largePayload > 0
              ? " and its " + std::to_string(largePayload) + " bytes at MERVALOX_FRAME_MIN_BYTES_PER_S=" +
                    std::to_string(settings.frameMinBytesPerSecond)
              : std::string());
}

bool ServerChannel::Answer(Frame& frame, std::optional<std::string>& drop) {
  const Settings& settings = server_.Config();
  ServerBudget& budget = server_.Budget();
  std::int32_t objectId = -1;
  std::int32_t methodId = -1;
  if (settings.frameTrace) {
    RequestIds(frame.payload.get(), objectId, methodId);
    TraceFrame("server receives request", frame.header.callId, objectId, methodId,
               frame.header.payloadLength);
  }
  // In flight from here until its reply is written, for the drain of a stop.
  struct InFlight {
    StreamServer& server;
    explicit InFlight(StreamServer& s) : server(s) { server.RequestStarts(); }
    ~InFlight() { server.RequestEnds(); }
  } inFlight(server_);
  const ServingThread serving(server_.Registration().serviceName);  // calls the request makes are nested
  std::shared_ptr<ByteStream> reply = connection_->Dispatch(std::move(frame.payload), recentStub_);
  const wire::FrameHeader header{reply ? reply->Size() : 0u,
                                 reply ? wire::FrameKind::Reply : wire::FrameKind::NoReply,
                                 frame.header.callId};
  if (settings.frameTrace)
    TraceFrame(reply ? "server sends reply" : "server sends no-reply", header.callId, objectId, methodId,
               header.payloadLength);
  // The reply is charged the larger of its request's charge and its own size, the excess at once:
  // a call that has run is never dropped for want of room, and nothing new is granted meanwhile.
  if (const std::uint64_t replyCharge = Charged(header.payloadLength); replyCharge != charged_) {
    if (replyCharge > charged_)
      budget.Add(replyCharge - charged_, process_);
    else
      budget.Release(charged_ - replyCharge, process_);
    charged_ = replyCharge;
  }
  const IoResult written = WriteFrame(*channel_, header, reply.get(), Clock::now() + settings.replyTimeout);
  if (charged_ != 0) {
    reply.reset();
    budget.Release(std::exchange(charged_, 0), process_);
  }
  if (written.status == IoStatus::kTimedOut) {
    drop =
        "it has not taken a reply within " + SettingText("MERVALOX_REPLY_TIMEOUT_MS", settings.replyTimeout);
  } else if (written.status == IoStatus::kFailed) {
    drop = "cannot send a reply: " + written.error;
  }
  return written.status == IoStatus::kDone;
}

}  // namespace quorl::ipc::stream
