// One channel of a service: its hello, then read, run, reply, on a thread of its own while busy.
#include "ServerChannel.h"

#include <exception>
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

Deadline After(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? Clock::now() + timeout : Deadline::max();
}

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
      reader_(server.Config().limits.maxFrameBytes, true) {}

ServerChannel::~ServerChannel() {
  ServerBudget& budget = server_.Budget();
  budget.Release(charged_);
  if (const std::uint64_t held = reader_.HeldBytes(); held > 0) budget.Freed(held);
}

void ServerChannel::Run() {
  std::optional<std::string> drop;
  Read end = Read::kEnd;
  for (;;) {
    try {
      end = connection_ || Greet(drop) ? Serve(drop) : Read::kEnd;
    } catch (const std::exception& error) {
      // No memory for a frame, say: this channel ends, the service goes on.
      drop = std::string("serving it failed: ") + error.what();
      end = Read::kEnd;
    }
    if (end != Read::kIdle) break;
    if (server_.ParkIdle(shared_from_this())) return;
    // Not parked (the service stops, or no memory to park it): the thread stays with it.
  }
  End(drop, end == Read::kHungUp);
}

void ServerChannel::Closed() { End(std::nullopt, true); }

void ServerChannel::End(const std::optional<std::string>& drop, bool hungUp) {
  if (std::exchange(ended_, true)) return;
  constexpr const char* kEnd = "quorl::ipc::stream::ServerChannel::End";
  // The record comes before the peer sees its channel end, so that one who saw it end finds it.
  if (connection_) {
    if (hungUp && !first_) {
      connection_->RemoveChannel(*channel_);
      server_.TraceChannel(kSource, __LINE__, kEnd,
                           "closed a channel of the connection of " + peer_ + " (its client closed it)");
    } else {
      connection_->Close(drop, hungUp ? "its client closed it" : "its channel ended");
    }
  } else if (drop) {
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::ServerChannel::Run",
                  "service " + server_.Registration().serviceName + " dropped the connection of " + peer_ +
                      ": " + *drop + "; its other clients are still served");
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
  server_.TraceChannel(
      kSource, __LINE__, "quorl::ipc::stream::ServerChannel::Greet",
      first_ ? "opened a connection for " + peer_ : "joined a channel of " + peer_ + " to its connection");
  return true;
}

void ServerChannel::Refuse(const std::string& reason, Deadline deadline) {
  server_.RecordRefusal(kSource, __LINE__, "quorl::ipc::stream::ServerChannel::Greet",
                        "refused a client (" + peer_ + "): " + reason);
  WriteBytes(*channel_, RefusingHello(reason), deadline);
}

std::string ServerChannel::AtBudget(const char* what) const {
  const ServerBudget& budget = server_.Budget();
  return "the service is at its memory budget (MERVALOX_SERVER_BUDGET_BYTES=" +
         std::to_string(budget.Limit()) + ") and found no room for " + what + " in time";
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
      deadline = start + settings.FrameDeadline(reader_.LargePayloadLength());
      const std::uint64_t needed = Charged(reader_.HeldOnceRoomIsFilled());
      if (needed > charged_) {
        if (!server_.Budget().Reserve(needed - charged_, deadline)) {
          drop = AtBudget("the rest of a frame");
          return Read::kEnd;
        }
        charged_ = needed;
      }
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
      const std::uint32_t large = reader_.LargePayloadLength();
      drop = "the rest of a frame did not come within " +
             SettingText("MERVALOX_FRAME_TIMEOUT_MS", settings.frameTimeout) +
             (large > 0 ? " and its " + std::to_string(large) + " bytes at MERVALOX_FRAME_MIN_BYTES_PER_S=" +
                              std::to_string(settings.frameMinBytesPerSecond)
                        : std::string());
      return Read::kEnd;
    }
    // Closed or failed: the client is gone either way.
    return between && read.status == IoStatus::kClosed ? Read::kHungUp : Read::kEnd;
  }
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
  budget.Release(std::exchange(charged_, 0));
  const wire::FrameHeader header{reply ? reply->Size() : 0u,
                                 reply ? wire::FrameKind::Reply : wire::FrameKind::NoReply,
                                 frame.header.callId};
  if (settings.frameTrace)
    TraceFrame(reply ? "server sends reply" : "server sends no-reply", header.callId, objectId, methodId,
               header.payloadLength);
  const Deadline deadline = Clock::now() + settings.replyTimeout;
  const std::uint64_t replyCharge = Charged(header.payloadLength);
  if (!budget.Reserve(replyCharge, deadline)) {
    drop = AtBudget("a reply");
    return false;
  }
  const IoResult written = WriteFrame(*channel_, header, reply.get(), deadline);
  budget.Release(replyCharge);
  if (written.status == IoStatus::kTimedOut) {
    drop =
        "it has not taken a reply within " + SettingText("MERVALOX_REPLY_TIMEOUT_MS", settings.replyTimeout);
  } else if (written.status == IoStatus::kFailed) {
    drop = "cannot send a reply: " + written.error;
  }
  return written.status == IoStatus::kDone;
}

}  // namespace quorl::ipc::stream
