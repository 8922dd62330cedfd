// Writes the seed corpus of every fuzz target from the wire vectors of the protocol:
//   fuzz_make_seeds <corpus directory>
// Each target's seeds go to <corpus directory>/<target>/<name>. Run it again after a wire
// layout changes and commit what it writes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/SocketWire.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace {

using mervalox::fuzz::Bytes;
using namespace quorl::iface::pallondra;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Int(std::int32_t value) {
  Bytes out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

Bytes Text(const std::string& text) {
  return Cat({Int(static_cast<std::int32_t>(text.size())), Bytes(text.begin(), text.end())});
}

Bytes Encoded(const TicketSettings& settings) {
  auto stream =
      quorl::ipc::ByteStream::Create(static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(settings)));
  TicketSettingsMarshaller::Encode(stream, settings, nullptr);
  return mervalox::fuzz::BytesOf(*stream);
}

template <typename T>
Bytes Raw(T value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// The first layout of a ticket, as clients wrote it before the booklet setting.
Bytes EncodedInLayout1(const TicketSettings& s) {
  return Cat({Bytes{1}, Text(s.jobId), Text(s.jobName), Int(s.copies), Text(s.media.sizeName),
              Raw(s.media.widthPoints), Raw(s.media.heightPoints), Text(s.media.mediaType),
              Raw(s.media.weightGsm),
              Bytes{static_cast<std::uint8_t>(s.sides), static_cast<std::uint8_t>(s.colorMode),
                    static_cast<std::uint8_t>(s.collate ? 1 : 0), static_cast<std::uint8_t>(s.staple)},
              Text(s.outputBin), Text(s.pageRanges)});
}

// The second layout: the first with the booklet byte, before the settings of finishing.
Bytes EncodedInLayout2(const TicketSettings& s) {
  return Cat({Bytes{2}, Text(s.jobId), Text(s.jobName), Int(s.copies), Text(s.media.sizeName),
              Raw(s.media.widthPoints), Raw(s.media.heightPoints), Text(s.media.mediaType),
              Raw(s.media.weightGsm),
              Bytes{static_cast<std::uint8_t>(s.sides), static_cast<std::uint8_t>(s.colorMode),
                    static_cast<std::uint8_t>(s.collate ? 1 : 0), static_cast<std::uint8_t>(s.staple),
                    static_cast<std::uint8_t>(s.booklet ? 1 : 0)},
              Text(s.outputBin), Text(s.pageRanges)});
}

TicketSettings FullTicket() {
  TicketSettings s;
  s.jobId = "job-42";
  s.jobName = "Quarterly report";
  s.copies = 3;
  s.media = Media{"Letter", 612.0, 792.0, "Glossy", 120.0};
  s.sides = Sides::TwoSidedLongEdge;
  s.colorMode = ColorMode::Monochrome;
  s.collate = false;
  s.staple = StaplePosition::DualLeft;
  s.outputBin = "top";
  s.pageRanges = "1-3,7,10-12";
  s.numberUp = 4;
  s.numberUpOrder = NUpOrder::TopToBottomLeftToRight;
  s.insertPages = "2";
  s.insertStock = Stock{"Yellow", 90};
  s.holes = HolePattern::Us3;
  s.customerName = "Acme";
  s.customerJobId = "PO-1";
  s.deadline = "2027-01-15T17:00:00Z";
  s.priority = 75;
  s.operatorNote = "Proof first";
  return s;
}

// A whole request: object id, module id, method id, body.
Bytes Request(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId, const Bytes& body = {}) {
  return Cat({Int(objectId), Bytes{moduleId}, Int(methodId), body});
}

Bytes Messages(std::initializer_list<Bytes> messages) { return mervalox::fuzz::JoinMessages(messages); }

using Corpus = std::map<std::string, std::map<std::string, Bytes>>;

Corpus Seeds() {
  Corpus corpus;

  corpus["fuzz_ticket_settings"] = {
      {"default", Encoded(TicketSettings{})},
      {"full", Encoded(FullTicket())},
      {"layout1_full", EncodedInLayout1(FullTicket())},
      {"layout2_full", EncodedInLayout2(FullTicket())},
  };

  // The first byte picks the codec: 0 bool, 1 unsigned char, 2 int, 3 long long, 4 double, 5 text.
  corpus["fuzz_value_codec"] = {
      {"bool", Bytes{0, 0x00, 0x01, 0x02}},
      {"uchar", Bytes{1, 0xAB}},
      {"int", Cat({Bytes{2}, Int(-1), Int(7)})},
      {"long_long", Bytes{3, 0x01, 0, 0, 0, 0, 0, 0, 0}},
      {"double", Bytes{4, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"text", Cat({Bytes{5}, Text("abc"), Text(""), Text(std::string("a\0b", 3))})},
  };

  // The body of an encodeTicket request: the document URL, then the ticket.
  TicketSettings escaped = FullTicket();
  escaped.jobName = "<Q3> & \"the rest\"";
  escaped.media = Media{"Custom", 500.5, 700.25, "Translucent Film", 0.0};
  TicketSettings booklet;
  booklet.booklet = true;
  booklet.copies = 40;
  booklet.media = Media{"Tabloid", 0, 0, "cover", 300};
  booklet.pageRanges = "1-16";
  TicketSettings stapled = FullTicket();
  stapled.collate = true;
  stapled.media = Media{"Ledger", 0, 0, "Transparency", 0};
  stapled.sides = Sides::OneSided;
  stapled.staple = StaplePosition::TopRight;
  TicketSettings covered;
  covered.booklet = true;
  covered.cover = CoverPrinting::BothSides;
  covered.coverStock = Stock{"cover", 250};
  covered.finishedWidthPoints = 419.528;
  covered.finishedHeightPoints = 595.276;
  covered.bleedPoints = 8.504;
  TicketSettings folded;
  folded.fold = Fold::Letter;
  folded.media = Media{"Letter", 0, 0, "", 0};
  corpus["fuzz_jdf_ticket_encoder"] = {
      {"covered_trimmed_booklet", Cat({Text("booklet.pdf"), Encoded(covered)})},
      {"letter_fold", Cat({Text("leaflet.pdf"), Encoded(folded)})},
      {"default", Cat({Text("file:///doc.pdf"), Encoded(TicketSettings{})})},
      {"full", Cat({Text("https://example.com/a%20b.pdf"), Encoded(FullTicket())})},
      {"escaped_custom_media", Cat({Text("doc.pdf"), Encoded(escaped)})},
      {"booklet", Cat({Text("/jobs/news letter.pdf"), Encoded(booklet)})},
      {"stapled_transparencies", Cat({Text("C:\\Jobs\\slides #3.pdf"), Encoded(stapled)})},
      {"layout1", Cat({Text("https://example.com/a b.pdf?x=1#p"), EncodedInLayout1(FullTicket())})},
  };

  // Ticket files as users write them, and as they get them wrong.
  const auto textOf = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  corpus["fuzz_ticket_file"] = {
      {"every_key", textOf(R"({"jobId": "J-1", "jobName": "Q3 \u00e9", "copies": 3.0,
  "media": {"sizeName": "A4", "widthPoints": 0, "heightPoints": 0, "mediaType": "Paper", "weightGsm": 80},
  "sides": "two-sided-long-edge", "colorMode": "color", "collate": true, "staple": "top-left",
  "outputBin": "stacker-1", "pageRanges": "1-10", "numberUp": 2, "numberUpOrder": "rl-tb",
  "cover": "outside", "coverStock": {"mediaType": "cover", "weightGsm": 250}, "insertPages": "3",
  "insertStock": {"mediaType": "tabs", "weightGsm": 0}, "finishedWidthPoints": 400,
  "finishedHeightPoints": 500, "bleedPoints": 9, "holes": "iso-2", "fold": "half",
  "customerName": "Acme", "customerJobId": "PO-1", "deadline": "2027-01-15T17:00:00Z",
  "priority": 60, "operatorNote": "Proof first"})")},
      {"duplicate_key", textOf(R"({"copies": 2, "copies": 3})")},
      {"overflow", textOf(R"({"media": {"weightGsm": 1e999}, "tags": [1e400]})")},
      {"broken", textOf("{\"copies\": 2,\n \"jobName\" \"x\"}")},
      // The parser's last-read text holds what its own message puts after it.
      {"expected_in_token", textOf("\"'; expected " + std::string(200, '6') + "\x01")},
  };

  // Requests in order on one connection. Ids count from 1 per connection: CONNECT makes the
  // server's stub 1, the first registerEncoderClient the session stub 2.
  const Bytes connect = Request(0, 0, 0);
  const Bytes registerAbc = Request(1, 1, 3, Text("abc"));
  const Bytes encode = Request(2, 1, 6, Cat({Text("file:///doc.pdf"), Encoded(FullTicket())}));
  corpus["fuzz_server_requests"] = {
      {"connect", Messages({connect})},
      {"register_on_root", Messages({Request(0, 1, 3, Text("abc"))})},
      {"session",
       Messages({connect, registerAbc, encode, Request(2, 1, 4, Int(1)), Request(1, 1, 1, Int(1))})},
      {"default_ticket",
       Messages({connect, registerAbc, Request(2, 1, 6, Cat({Text(""), Encoded(TicketSettings{})}))})},
      {"release", Messages({connect, Request(7, 2, 1, Int(3)), Request(1, 2, 1, Int(3))})},
      {"add_ref", Messages({connect, registerAbc, Request(1, 1, 2), Request(2, 1, 5)})},
      {"unsupported",
       Messages({connect, registerAbc, Request(1, 1, 6), Request(2, 1, 3), Request(0, 1, 99)})},
  };

  // The first byte picks where the client starts: 0 CONNECT, 1 a server proxy of object 1,
  // 2 a session proxy of object 2; then the replies, in the order the calls read them.
  const Bytes connectReply = Cat({Int(1), Text("1.0.0")});
  const Bytes sessionReply = Int(2);
  const Bytes encodeReply = Cat({Bytes{1}, Text("<JDF/>")});
  const Bytes releaseReply;
  corpus["fuzz_proxy_replies"] = {
      {"connect", Cat({Bytes{0}, Messages({connectReply, sessionReply, encodeReply, Bytes{0, 0, 0, 0, 0}})})},
      {"connect_other_version", Cat({Bytes{0}, Messages({Cat({Int(1), Text("2.0")})})})},
      {"register", Cat({Bytes{1}, Messages({sessionReply, encodeReply})})},
      {"encode", Cat({Bytes{2}, Messages({encodeReply, Cat({Bytes{2}, Text("")}), releaseReply})})},
  };

  // The first byte: bit 0 the side (1 server, 0 client), the bits above it which marshaller
  // reads each id (1 server, 0 session). On the server connection the server's stub is 1 and
  // the session's 2.
  corpus["fuzz_references"] = {
      {"server_side", Cat({Bytes{0x03}, Int(1), Int(2), Int(1), Int(7), Int(-1)})},
      {"client_side", Cat({Bytes{0x02}, Int(1), Int(2), Int(2), Int(0), Int(-1), Bytes{0x01}})},
  };

  // The first byte picks the parser: 0 a request frame header, 1 a reply frame header, 2 the
  // client's hello, 3 the server's.
  namespace wire = quorl::ipc::wire;
  const auto frame = [](wire::FrameKind kind, std::uint32_t length, std::uint64_t callId) {
    const auto head = wire::EncodeFrameHeader({length, kind, callId});
    return Bytes(head.begin(), head.end());
  };
  std::string error;
  corpus["fuzz_socket_wire"] = {
      {"request_frame", Cat({Bytes{0}, frame(wire::FrameKind::Request, 9, 1), Request(0, 0, 0)})},
      {"reply_frame", Cat({Bytes{1}, frame(wire::FrameKind::Reply, 13, 1), Int(1), Text("1.0.0")})},
      {"no_reply_frame", Cat({Bytes{1}, frame(wire::FrameKind::NoReply, 0, 7)})},
      {"client_hello",
       Cat({Bytes{2},
            wire::EncodeClientHello(
                {wire::kProtocolVersion, "MERVALOX", {"mervalox", "pallondra", "sorvintel", "gastrovel"}},
                &error)})},
      {"client_hello_v2", Cat({Bytes{2}, wire::EncodeClientHello({2, "MERVALOX", {"mervalox"}}, &error)})},
      {"server_accepts",
       Cat({Bytes{3}, wire::EncodeServerHello({wire::kProtocolVersion, true, {1, 2, 3, 4}, {}})})},
      {"server_refuses",
       Cat({Bytes{3},
            wire::EncodeServerHello({wire::kProtocolVersion, false, {}, "protocol checksum differs"})})},
  };

  // The first byte: bit 0 set when the reader reads requests (a server), bits 1-2 the size of
  // the writes (1, 7, 64 or all at once); then frames as a peer writes them.
  const Bytes connectFrame = Cat({frame(wire::FrameKind::Request, 9, 1), Request(0, 0, 0)});
  const Bytes registerFrame = Cat({frame(wire::FrameKind::Request, 16, 2), Request(1, 1, 3, Text("abc"))});
  corpus["fuzz_frame_reader"] = {
      {"requests_bytewise", Cat({Bytes{0x01}, connectFrame, registerFrame})},
      {"requests_at_once", Cat({Bytes{0x07}, connectFrame, registerFrame, connectFrame})},
      {"replies", Cat({Bytes{0x04}, frame(wire::FrameKind::Reply, 13, 1), Int(1), Text("1.0.0"),
                       frame(wire::FrameKind::NoReply, 0, 2), frame(wire::FrameKind::Reply, 0, 3)})},
      {"large_payload_cut_short",
       Cat({Bytes{0x07}, frame(wire::FrameKind::Request, 20000, 1), Request(0, 0, 0)})},
      // Larger than the reader's buffer, so its payload is read straight into its stream; being
      // the largest seed, it also lets the fuzzer make inputs this long.
      {"large_payload", Cat({Bytes{0x05}, frame(wire::FrameKind::Request, 20000, 1), Request(0, 0, 0),
                             Bytes(20000 - 9, 0x5A), connectFrame})},
  };

  return corpus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const auto& [target, seeds] : Seeds()) {
    std::filesystem::create_directories(root / target);
    for (const auto& [name, bytes] : seeds) {
      std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (root / target / name).c_str());
        return 1;
      }
    }
  }
  return 0;
}
