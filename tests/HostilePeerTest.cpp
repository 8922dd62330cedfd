// Peers past the handshake that send what no library would: malformed frames, wrong object and
// method ids, reference counts out of range, ids of another connection. The server writes its
// record for each, keeps serving the others and never falls over.

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "RawPeer.h"
#include "ServiceProcessFixture.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
namespace wire = quorl::ipc::wire;

const std::vector<std::string> kModules{"mervalox", "pallondra", "sorvintel", "gastrovel"};
constexpr std::uint8_t kModuleId = 1;  // "mervalox", the first of the list

// Method ids of the two interfaces, as the wire carries them.
constexpr std::int32_t kConnect = 0, kServerRelease = 1, kServerAddRef = 2, kRegister = 3;
constexpr std::int32_t kSessionRelease = 4, kSessionAddRef = 5, kEncodeTicket = 6;

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::uint8_t> EncodeTicketBody(const std::string& input) {
  return TextBytes(input) + SettingsBytes({});
}

// A raw client with the objects a library client would have: the server object and a session.
struct Peer {
  explicit Peer(const std::string& socketPath) : client(socketPath, "MERVALOX", kModules) {
    if (!client.Greeted()) return;
    const auto connected = client.Call(CallMessage(0, 0, kConnect));
    if (!connected) return;
    serverId = IdAtFront(connected->payload);
    const auto registered = client.Call(CallMessage(serverId, kModuleId, kRegister, TextBytes("raw peer")));
    if (registered) sessionId = IdAtFront(registered->payload);
  }
  bool Ready() const { return serverId > 0 && sessionId > 0; }

  // True if the session still answers a ticket, its reply flagged true.
  bool SessionAnswers() {
    const auto reply =
        client.Call(CallMessage(sessionId, kModuleId, kEncodeTicket, EncodeTicketBody("still here")));
    return reply && reply->header.kind == wire::FrameKind::Reply && !reply->payload.empty() &&
           reply->payload[0] == 1;
  }

  RawClient client;
  std::int32_t serverId = -1;
  std::int32_t sessionId = -1;
};

// What the peer's connection is left in after the bytes.
enum class Then {
  Answered,  // the request got an answer with no reply body, and the connection goes on
  Dropped,   // the server closed the connection
};

struct Case {
  std::string name;
  // Sends the hostile bytes on `peer` (and may use `other`, a second peer, for its ids).
  std::function<void(Peer& peer, Peer& other)> send;
  std::string record;  // what the server's log must gain; empty: nothing in particular
  Then then;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto request = [](std::function<std::vector<std::uint8_t>(Peer&, Peer&)> bytes) {
    return [bytes](Peer& peer, Peer& other) { peer.client.Send(bytes(peer, other)); };
  };
  cases.push_back({"garbage in place of a frame",
                   [](Peer& p, Peer&) { p.client.SendBytes(std::vector<std::uint8_t>(64, 0xA5)); },
                   "frame header has reserved bytes set", Then::Dropped});
  cases.push_back({"a frame of 0 bytes", request([](Peer&, Peer&) { return std::vector<std::uint8_t>{}; }),
                   "request of 0 bytes has no object id", Then::Answered});
  for (std::size_t length = 1; length <= 8; ++length) {
    cases.push_back({"a frame of " + std::to_string(length) + " bytes", request([length](Peer& p, Peer&) {
                       std::vector<std::uint8_t> bytes = CallMessage(p.sessionId, kModuleId, kEncodeTicket);
                       bytes.resize(length);
                       return bytes;
                     }),
                     length < 4 ? "bytes has no object id" : "runs past the end of a", Then::Answered});
  }
  cases.push_back({"a length past the frame limit",
                   [](Peer& p, Peer&) { p.client.SendBytes(RequestFrameHeader(0xFFFFFFFFu, 99)); },
                   "frame of 4294967295 bytes exceeds the 67108864-byte limit", Then::Dropped});
  cases.push_back({"a length larger than what follows, then close",
                   [](Peer& p, Peer&) {
                     p.client.SendBytes(RequestFrameHeader(1000, 99) +
                                        CallMessage(p.sessionId, kModuleId, kEncodeTicket));
                     p.client.Close();
                   },
                   "", Then::Dropped});
  for (std::int32_t id : {12345, -1, INT_MIN, INT_MAX}) {
    cases.push_back({"an unknown object id", request([id](Peer&, Peer&) {
                       return CallMessage(id, kModuleId, kEncodeTicket, EncodeTicketBody("x"));
                     }),
                     "which this connection does not hold", Then::Answered});
  }
  for (std::int32_t method : {kConnect, kServerRelease, kServerAddRef, kRegister, 7, -1, INT_MAX}) {
    cases.push_back({"a session asked for a method not its own", request([method](Peer& p, Peer&) {
                       return CallMessage(p.sessionId, kModuleId, method, IntBytes(1));
                     }),
                     "Unsupported method", Then::Answered});
  }
  for (std::int32_t method : {kSessionRelease, kSessionAddRef, kEncodeTicket, 7, INT_MIN}) {
    cases.push_back({"the server asked for a method not its own", request([method](Peer& p, Peer&) {
                       return CallMessage(p.serverId, kModuleId, method, IntBytes(1));
                     }),
                     "Unsupported method", Then::Answered});
  }
  cases.push_back({"ADD_REF to the server",
                   request([](Peer& p, Peer&) { return CallMessage(p.serverId, kModuleId, kServerAddRef); }),
                   "ADD_REF should not occur!", Then::Answered});
  cases.push_back({"ADD_REF to a session", request([](Peer& p, Peer&) {
                     return CallMessage(p.sessionId, kModuleId, kSessionAddRef);
                   }),
                   "ADD_REF should not occur!", Then::Answered});
  for (std::int32_t count : {0, -1, INT_MIN}) {
    cases.push_back({"RELEASE of no or negative references", request([count](Peer& p, Peer&) {
                       return CallMessage(p.sessionId, kModuleId, kSessionRelease, IntBytes(count));
                     }),
                     "references to JdfEncoderSession object id", Then::Answered});
  }
  cases.push_back({"RELEASE of 2^31-1 references to a session", request([](Peer& p, Peer&) {
                     return CallMessage(p.sessionId, kModuleId, kSessionRelease, IntBytes(INT_MAX));
                   }),
                   "Negative reference count", Then::Answered});
  cases.push_back({"RELEASE of 2^31-1 references to the server", request([](Peer& p, Peer&) {
                     return CallMessage(p.serverId, kModuleId, kServerRelease, IntBytes(INT_MAX));
                   }),
                   "Negative reference count", Then::Answered});
  cases.push_back({"a session id of another connection", request([](Peer&, Peer& other) {
                     return CallMessage(other.sessionId, kModuleId, kEncodeTicket,
                                        EncodeTicketBody("not yours"));
                   }),
                   "which this connection does not hold", Then::Answered});
  cases.push_back({"RELEASE of a session of another connection", request([](Peer&, Peer& other) {
                     return CallMessage(other.sessionId, kModuleId, kSessionRelease, IntBytes(1));
                   }),
                   "which this connection does not hold", Then::Answered});
  cases.push_back({"a client name with a negative length", request([](Peer& p, Peer&) {
                     return CallMessage(p.serverId, kModuleId, kRegister, IntBytes(-5));
                   }),
                   "text length -5 is negative", Then::Answered});
  cases.push_back({"a client name longer than its frame", request([](Peer& p, Peer&) {
                     return CallMessage(p.serverId, kModuleId, kRegister, IntBytes(1000) + TextBytes("abc"));
                   }),
                   "read of 1000 bytes at offset 13 runs past the end", Then::Answered});
  cases.push_back({"ticket settings cut short", request([](Peer& p, Peer&) {
                     std::vector<std::uint8_t> body = EncodeTicketBody("cut");
                     body.resize(body.size() - 3);
                     return CallMessage(p.sessionId, kModuleId, kEncodeTicket, body);
                   }),
                   "failed", Then::Answered});
  return cases;
}

using HostilePeerTest = ServiceProcessTest;

TEST_F(HostilePeerTest, EveryHostileRequestIsRecordedAndTheOthersAreStillServed) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  const long sessionsBefore = LiveSessions(*bystander);

  int dropped = 0;
  int answered = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The second peer holds more sessions than the first, so its last id is one the first
    // connection never had.
    Peer other(SocketPath());
    ASSERT_TRUE(other.Ready());
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(other.client.Call(CallMessage(other.serverId, kModuleId, kRegister, TextBytes("more"))));
    const auto last = other.client.Call(CallMessage(other.serverId, kModuleId, kRegister, TextBytes("last")));
    ASSERT_TRUE(last);
    other.sessionId = IdAtFront(last->payload);
    Peer peer(SocketPath());
    ASSERT_TRUE(peer.Ready());

    const int recordsBefore = c.record.empty() ? 0 : Occurrences(ReadFile(ServerLog()), c.record);
    c.send(peer, other);
    if (c.then == Then::Answered) {
      const auto answer = peer.client.Read();
      ASSERT_TRUE(answer.has_value()) << "no answer";
      EXPECT_TRUE(answer->payload.empty());
      // The connection goes on: its server object still answers.
      const auto again = peer.client.Call(CallMessage(0, 0, kConnect));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->payload.size(), 13u);
      ++answered;
    } else {
      if (peer.client.Fd() >= 0) {
        EXPECT_TRUE(ReadsToEnd(peer.client.Fd()));
      }
      ++dropped;
    }
    if (!c.record.empty()) {
      EXPECT_TRUE(Eventually([&] { return Occurrences(ReadFile(ServerLog()), c.record) > recordsBefore; }))
          << ReadFile(ServerLog());
    }
    // The other connection's objects are untouched by anything this one sent.
    EXPECT_TRUE(other.SessionAnswers());
    EXPECT_TRUE(EchoesItsOwnTicket(*bystander, c.name));
    ASSERT_TRUE(Alive(*server));
  }
  std::printf("hostile requests: %d answered without a reply, %d connections dropped\n", answered, dropped);

  // Every hostile connection has ended by now, and with it every session it held.
  EXPECT_TRUE(Eventually([&] { return LiveSessions(*bystander) == sessionsBefore; }))
      << LiveSessions(*bystander) << " live sessions, " << sessionsBefore << " before";
  EXPECT_TRUE(Alive(*server));
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "at the end"));
  ExpectCleanStop(*server);
}

// A released stub is gone: later requests to its id are unknown ones, and the others live on.
TEST_F(HostilePeerTest, OverReleasedSessionIsDroppedAndItsIdAnswersNoMore) {
  auto server = StartServer();
  const std::shared_ptr<IJdfEncoderSession> bystander = OpenSession("bystander");
  ASSERT_NE(bystander, nullptr);
  Peer peer(SocketPath());
  ASSERT_TRUE(peer.Ready());
  const long held = LiveSessions(*bystander);
  const auto released =
      peer.client.Call(CallMessage(peer.sessionId, kModuleId, kSessionRelease, IntBytes(INT_MAX)));
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->header.kind, wire::FrameKind::Reply);
  EXPECT_EQ(LiveSessions(*bystander), held - 1);
  EXPECT_FALSE(peer.SessionAnswers());
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(ServerLog())
               .find("request for object id " + std::to_string(peer.sessionId) +
                     ", which this connection does not hold") != std::string::npos;
  }));
  EXPECT_TRUE(EchoesItsOwnTicket(*bystander, "still served"));
}

}  // namespace
}  // namespace mervalox::testing
