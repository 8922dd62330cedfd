#include "quorl/ipc/SocketWire.h"

#include <gtest/gtest.h>

#include "RecordingConnection.h"

namespace {

using namespace quorl::ipc::wire;
using mervalox::testing::Bytes;
using mervalox::testing::FromHex;
using mervalox::testing::ToHex;

TEST(SocketWireTest, FrameHeaderIsLengthKindReservedAndCallIdLittleEndian) {
  const auto bytes = EncodeFrameHeader({5, FrameKind::Request, 0x0102030405060708ull});
  EXPECT_EQ(ToHex(Bytes(bytes.begin(), bytes.end())), "05 00 00 00 01 00 00 00 08 07 06 05 04 03 02 01");
  const auto noReply = EncodeFrameHeader({0, FrameKind::NoReply, 9});
  EXPECT_EQ(ToHex(Bytes(noReply.begin(), noReply.end())), "00 00 00 00 03 00 00 00 09 00 00 00 00 00 00 00");
}

struct FrameCase {
  const char* name;
  const char* hex;
  bool expectRequest;
  ParseStatus status;
  const char* error;
};

TEST(SocketWireTest, FrameHeaderVerdicts) {
  constexpr std::uint32_t kLimit = 4096;
  const FrameCase cases[] = {
      {"request", "00 10 00 00 01 00 00 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Complete, ""},
      {"reply", "05 00 00 00 02 00 00 00 2A 00 00 00 00 00 00 00", false, ParseStatus::Complete, ""},
      {"empty no-reply", "00 00 00 00 03 00 00 00 2A 00 00 00 00 00 00 00", false, ParseStatus::Complete, ""},
      {"one byte short", "00 00 00 00 01 00 00 00 2A 00 00 00 00 00 00", true, ParseStatus::Incomplete, ""},
      {"over the limit", "01 10 00 00 01 00 00 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Invalid,
       "frame of 4097 bytes exceeds the 4096-byte limit"},
      {"largest length", "FF FF FF FF 01 00 00 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Invalid,
       "frame of 4294967295 bytes exceeds the 4096-byte limit"},
      {"reserved byte set", "00 00 00 00 01 00 01 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Invalid,
       "frame header has reserved bytes set"},
      {"kind 0", "00 00 00 00 00 00 00 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Invalid,
       "frame of unknown kind 0"},
      {"kind 4", "00 00 00 00 04 00 00 00 2A 00 00 00 00 00 00 00", false, ParseStatus::Invalid,
       "frame of unknown kind 4"},
      {"reply to a server", "00 00 00 00 02 00 00 00 2A 00 00 00 00 00 00 00", true, ParseStatus::Invalid,
       "a client sent a reply frame"},
      {"request to a client", "00 00 00 00 01 00 00 00 2A 00 00 00 00 00 00 00", false, ParseStatus::Invalid,
       "a server sent a request frame"},
      {"no-reply with bytes", "01 00 00 00 03 00 00 00 2A 00 00 00 00 00 00 00", false, ParseStatus::Invalid,
       "a no-reply frame carries 1 bytes"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    const FrameHeaderResult result = ParseFrameHeader(bytes.data(), bytes.size(), kLimit, c.expectRequest);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    if (c.status == ParseStatus::Complete) {
      EXPECT_EQ(result.header.callId, 42u);
    }
  }
}

TEST(SocketWireTest, HellosHaveTheirVectors) {
  std::string error;
  EXPECT_EQ(ToHex(EncodeClientHello({1, "S", {"ab", "c"}, 0x0102030405060708ull}, &error)),
            "4D 56 58 43 01 00 10 00 01 53 02 02 61 62 01 63 08 07 06 05 04 03 02 01");
  EXPECT_EQ(ToHex(EncodeServerHello({1, true, {1, 2}, "", 0x2A})),
            "4D 56 58 53 01 00 0C 00 00 02 01 02 2A 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(EncodeServerHello({1, false, {}, "no"})), "4D 56 58 53 01 00 03 00 01 6E 6F");
}

TEST(SocketWireTest, HellosParseBackAndEveryShorterPrefixIsIncomplete) {
  const Bytes client = EncodeClientHello({1, "MERVALOX", {"mervalox", "pallondra", ""}, 77}, nullptr);
  const Bytes server = EncodeServerHello({1, true, {1, 2, 3}, "", 99});
  for (std::size_t n = 0; n < client.size(); ++n)
    EXPECT_EQ(ParseClientHello(client.data(), n).status, ParseStatus::Incomplete) << n;
  for (std::size_t n = 0; n < server.size(); ++n)
    EXPECT_EQ(ParseServerHello(server.data(), n).status, ParseStatus::Incomplete) << n;

  const auto parsedClient = ParseClientHello(client.data(), client.size());
  ASSERT_EQ(parsedClient.status, ParseStatus::Complete);
  EXPECT_EQ(parsedClient.consumed, client.size());
  EXPECT_EQ(parsedClient.hello.serviceName, "MERVALOX");
  EXPECT_EQ(parsedClient.hello.moduleList, (std::vector<std::string>{"mervalox", "pallondra", ""}));
  EXPECT_EQ(parsedClient.hello.joinToken, 77u);
  const auto parsedServer = ParseServerHello(server.data(), server.size());
  ASSERT_EQ(parsedServer.status, ParseStatus::Complete);
  EXPECT_TRUE(parsedServer.hello.accepted);
  EXPECT_EQ(parsedServer.hello.moduleIds, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(parsedServer.hello.token, 99u);
  const Bytes refusal = EncodeServerHello({1, false, {}, "module lists differ"});
  EXPECT_EQ(ParseServerHello(refusal.data(), refusal.size()).hello.reason, "module lists differ");
}

struct HelloCase {
  const char* name;
  const char* hex;
  ParseStatus status;
  const char* error;
};

TEST(SocketWireTest, ClientHelloVerdicts) {
  const HelloCase cases[] = {
      {"bad magic", "4D 56 58 53 01 00 00 00", ParseStatus::Invalid,
       "not a mervalox client hello (bad magic)"},
      {"bad magic, first byte", "00", ParseStatus::Invalid, "not a mervalox client hello (bad magic)"},
      {"body over the limit", "4D 56 58 43 01 00 01 10", ParseStatus::Invalid,
       "client hello body of 4097 bytes exceeds the 4096-byte limit"},
      {"name runs past the body", "4D 56 58 43 01 00 02 00 05 41", ParseStatus::Invalid,
       "client hello is cut short"},
      {"no module count", "4D 56 58 43 01 00 02 00 01 41", ParseStatus::Invalid, "client hello is cut short"},
      {"module runs past the body", "4D 56 58 43 01 00 05 00 01 41 01 03 61", ParseStatus::Invalid,
       "client hello is cut short"},
      {"too many modules", "4D 56 58 43 01 00 03 00 01 41 41", ParseStatus::Invalid,
       "client hello names 65 modules, more than 64"},
      {"no token", "4D 56 58 43 01 00 03 00 01 41 00", ParseStatus::Invalid, "client hello is cut short"},
      {"bytes after the token", "4D 56 58 43 01 00 0C 00 01 41 00 00 00 00 00 00 00 00 00 FF",
       ParseStatus::Invalid, "client hello has bytes after its connection token"},
      {"other version, body unread", "4D 56 58 43 02 00 01 00 FF", ParseStatus::Complete, ""},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    const auto result = ParseClientHello(bytes.data(), bytes.size());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(SocketWireTest, ServerHelloVerdicts) {
  const HelloCase cases[] = {
      {"bad magic", "4D 56 58 43 01 00 00 00", ParseStatus::Invalid,
       "not a mervalox server hello (bad magic)"},
      {"empty body", "4D 56 58 53 01 00 00 00", ParseStatus::Invalid, "server hello is cut short"},
      {"unknown verdict", "4D 56 58 53 01 00 01 00 07", ParseStatus::Invalid,
       "server hello has unknown verdict 7"},
      {"ids run past the body", "4D 56 58 53 01 00 03 00 00 03 01", ParseStatus::Invalid,
       "server hello is cut short"},
      {"no token", "4D 56 58 53 01 00 03 00 00 01 01", ParseStatus::Invalid, "server hello is cut short"},
      {"bytes after the token", "4D 56 58 53 01 00 0C 00 00 01 01 00 00 00 00 00 00 00 00 01",
       ParseStatus::Invalid, "server hello has bytes after its connection token"},
      {"empty refusal", "4D 56 58 53 01 00 01 00 01", ParseStatus::Complete, ""},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = FromHex(c.hex);
    const auto result = ParseServerHello(bytes.data(), bytes.size());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(SocketWireTest, HellosThatCannotBeEncodedSayWhy) {
  std::string error;
  EXPECT_TRUE(EncodeClientHello({1, std::string(256, 'a'), {}}, &error).empty());
  EXPECT_EQ(error, "service name is longer than 255 bytes");
  EXPECT_TRUE(EncodeClientHello({1, "S", std::vector<std::string>(65, "m")}, &error).empty());
  EXPECT_EQ(error, "module list has 65 names, more than 64");
  EXPECT_TRUE(
      EncodeClientHello({1, "S", std::vector<std::string>(20, std::string(250, 'm'))}, &error).empty());
  EXPECT_EQ(error, "client hello of 5031 bytes is too long");
}

}  // namespace
