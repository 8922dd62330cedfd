#include "quorl/pallondra/TicketSettingsMarshaller.h"

#include <gtest/gtest.h>

#include "RecordingConnection.h"
#include "quorl/ipc/ByteStream.h"

namespace {

using mervalox::testing::FromHex;
using mervalox::testing::StreamOf;
using mervalox::testing::ToHex;
using quorl::ipc::ByteStream;
using namespace quorl::iface::pallondra;

TicketSettings FullySet() {
  TicketSettings s;
  s.jobId = "J-2025-0042";
  s.jobName = std::string("Q3 report & appendix <draft> \xC3\xA9t\xC3\xA9\0x", 36);
  s.copies = 25;
  s.media = {"Custom", 612.5, 1008.25, "Cardstock", 250.0};
  s.sides = Sides::TwoSidedShortEdge;
  s.colorMode = ColorMode::Monochrome;
  s.collate = false;
  s.staple = StaplePosition::DualTop;
  s.booklet = true;
  s.outputBin = "stacker-1";
  s.pageRanges = "1-3,7,10-12";
  s.numberUp = 4;
  s.numberUpOrder = NUpOrder::TopToBottomRightToLeft;
  s.cover = CoverPrinting::Blank;
  s.coverStock = {"cover", 300};
  s.insertPages = "5,9";
  s.insertStock = {"Yellow", 90.5};
  s.finishedWidthPoints = 419.5;
  s.finishedHeightPoints = 595.25;
  s.bleedPoints = 8.5;
  s.holes = HolePattern::Us4;
  s.fold = Fold::Z;
  s.customerName = "Acme Ltd.";
  s.customerJobId = "PO-77";
  s.deadline = "2027-01-15T17:00:00Z";
  s.priority = 90;
  s.operatorNote = "Proof first";
  s.perfectBound = true;
  s.spineWidthPoints = 14.25;
  return s;
}

std::shared_ptr<ByteStream> Encoded(const TicketSettings& s) {
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(s)));
  TicketSettingsMarshaller::Encode(stream, s, nullptr);
  return stream;
}

TEST(TicketSettingsMarshallerTest, RoundTripsDefaultAndFullySetTickets) {
  for (const TicketSettings& s : {TicketSettings{}, FullySet()}) {
    auto stream = Encoded(s);
    EXPECT_EQ(stream->Size(), stream->Capacity()) << "Encode writes exactly SizeOf bytes";
    EXPECT_EQ(TicketSettingsMarshaller::Decode(stream, nullptr), s);
    EXPECT_EQ(stream->Remaining(), 0u) << "Decode consumes exactly those bytes";
  }
}

// The layouts byte by byte. Version 1 tickets, as clients before the booklet setting wrote them
// (their defaults stated Paper and 80 g/m2), read as tickets that are no booklet.
struct LayoutVector {
  const char* name;
  const char* hex;
  TicketSettings settings;
};

std::vector<LayoutVector> LayoutVectors() {
  TicketSettings oldDefaults;
  oldDefaults.media.mediaType = "Paper";
  oldDefaults.media.weightGsm = 80;
  TicketSettings oldFull;
  oldFull.jobId = "J7";
  oldFull.jobName = "Q3";
  oldFull.copies = 25;
  oldFull.media = {"Letter", 612, 792, "Cover", 300};
  oldFull.sides = Sides::TwoSidedLongEdge;
  oldFull.colorMode = ColorMode::Monochrome;
  oldFull.collate = false;
  oldFull.staple = StaplePosition::DualLeft;
  oldFull.outputBin = "top";
  oldFull.pageRanges = "1-4";
  TicketSettings booklet;
  booklet.booklet = true;
  booklet.sides = Sides::TwoSidedShortEdge;
  TicketSettings finished;
  finished.numberUp = 2;
  finished.numberUpOrder = NUpOrder::RightToLeftTopToBottom;
  finished.cover = CoverPrinting::OutsideOnly;
  finished.coverStock = {"Cover", 250};
  finished.insertPages = "3";
  finished.insertStock = {"Tab", 0};
  finished.finishedWidthPoints = 300;
  finished.finishedHeightPoints = 400;
  finished.bleedPoints = 9;
  finished.holes = HolePattern::Iso2;
  finished.fold = Fold::Letter;
  finished.customerName = "Ann";
  finished.customerJobId = "C1";
  finished.deadline = "2027";
  finished.priority = 80;
  finished.operatorNote = "Hi";
  TicketSettings perfectBound;
  perfectBound.perfectBound = true;
  perfectBound.spineWidthPoints = 8.5;
  TicketSettings spineOnly;
  spineOnly.spineWidthPoints = 8.5;
  // Version 3 keeps version 2's fields and order, then adds its own.
  constexpr const char* kVersion3Defaults =
      "03 00000000 00000000 01000000 02000000 4134 0000000000000000 0000000000000000"
      " 00000000 0000000000000000 00 00 01 00 00 00000000 00000000"
      " 01000000 00 00 00000000 0000000000000000 00000000 00000000 0000000000000000"
      " 0000000000000000 0000000000000000 0000000000000000 00 00 00000000 00000000 00000000"
      " 32000000 00000000";
  static const std::string kVersion4PerfectBound =
      "04" + std::string(kVersion3Defaults).substr(2) + " 01 0000000000002140";
  static const std::string kVersion4Spine =
      "04" + std::string(kVersion3Defaults).substr(2) + " 00 0000000000002140";
  static const std::string kVersion4Defaults =
      "04" + std::string(kVersion3Defaults).substr(2) + " 00 0000000000000000";
  return {
      {"version 1, the old defaults",
       "01 00000000 00000000 01000000 02000000 4134 0000000000000000 0000000000000000"
       " 05000000 5061706572 0000000000005440 00 00 01 00 00000000 00000000",
       oldDefaults},
      {"version 1, every setting",
       "01 02000000 4A37 02000000 5133 19000000 06000000 4C6574746572 0000000000208340 0000000000C08840"
       " 05000000 436F766572 0000000000C07240 01 01 00 05 03000000 746F70 03000000 312D34",
       oldFull},
      {"version 2, the defaults",
       "02 00000000 00000000 01000000 02000000 4134 0000000000000000 0000000000000000"
       " 00000000 0000000000000000 00 00 01 00 00 00000000 00000000",
       TicketSettings{}},
      {"version 2, a booklet",
       "02 00000000 00000000 01000000 02000000 4134 0000000000000000 0000000000000000"
       " 00000000 0000000000000000 02 00 01 00 01 00000000 00000000",
       booklet},
      {"version 3, the defaults", kVersion3Defaults, TicketSettings{}},
      {"version 3, every new setting",
       "03 00000000 00000000 01000000 02000000 4134 0000000000000000 0000000000000000"
       " 00000000 0000000000000000 00 00 01 00 00 00000000 00000000"
       " 02000000 01 01 05000000 436F766572 0000000000406F40 01000000 33 03000000 546162"
       " 0000000000000000 0000000000C07240 0000000000007940 0000000000002240 01 02"
       " 03000000 416E6E 02000000 4331 04000000 32303237 50000000 02000000 4869",
       finished},
      // Version 4 keeps version 3's fields and order, then adds perfect binding; without it a
      // ticket is written in version 3, as above.
      {"version 4, a perfect-bound book with its spine", kVersion4PerfectBound.c_str(), perfectBound},
      {"version 4, a spine alone", kVersion4Spine.c_str(), spineOnly},
      {"version 4, nothing of its own", kVersion4Defaults.c_str(), TicketSettings{}},
  };
}

TEST(TicketSettingsMarshallerTest, DecodesEveryLayoutVersionFromItsBytes) {
  for (const LayoutVector& v : LayoutVectors()) {
    const auto bytes = FromHex(v.hex);
    auto stream = StreamOf(bytes);
    EXPECT_EQ(TicketSettingsMarshaller::Decode(stream, nullptr), v.settings) << v.name;
    EXPECT_EQ(stream->Remaining(), 0u) << v.name;
    // Into a ticket that held every setting, what an older layout lacks reads as its default.
    TicketSettings into = FullySet();
    TicketSettingsMarshaller::DecodeInto(StreamOf(bytes), into, nullptr);
    EXPECT_EQ(into, v.settings) << v.name;
  }
}

// Encode writes the oldest layout that holds the settings: 3 unless they are of perfect binding.
TEST(TicketSettingsMarshallerTest, EncodesTheOldestLayoutThatHoldsTheSettingsByteForByte) {
  for (const LayoutVector& v : LayoutVectors()) {
    const std::uint8_t version = FromHex(v.hex).front();
    const bool ofPerfectBinding = v.settings.perfectBound || v.settings.spineWidthPoints != 0;
    if (version != (ofPerfectBinding ? TicketSettingsMarshaller::kLayoutVersion
                                     : TicketSettingsMarshaller::kLayoutVersionBeforePerfectBinding))
      continue;
    EXPECT_EQ(ToHex(*Encoded(v.settings)), ToHex(FromHex(v.hex))) << v.name;
  }
}

// A ticket decoded into one that held another keeps nothing of it, whichever is longer.
TEST(TicketSettingsMarshallerTest, DecodeIntoReplacesEveryField) {
  const TicketSettings tickets[] = {FullySet(), TicketSettings{}, FullySet()};
  TicketSettings into = FullySet();
  into.jobName = std::string(100, 'x');
  for (const TicketSettings& s : tickets) {
    auto stream = Encoded(s);
    TicketSettingsMarshaller::DecodeInto(stream, into, nullptr);
    EXPECT_EQ(into, s);
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

TEST(TicketSettingsMarshallerTest, DecodeLeavesTheBytesBehindTheTicket) {
  const TicketSettings s = FullySet();
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(s)) + 3);
  TicketSettingsMarshaller::Encode(stream, s, nullptr);
  stream->Write("xyz", 3);
  TicketSettingsMarshaller::Decode(stream, nullptr);
  EXPECT_EQ(stream->Remaining(), 3u);
}

// Rewrites one byte of a valid encoding, at an offset from its start or (negative) its end.
std::shared_ptr<ByteStream> Patched(const TicketSettings& s, int offset, std::uint8_t value) {
  auto good = Encoded(s);
  std::vector<std::uint8_t> bytes(good->Data(), good->Data() + good->Size());
  bytes[offset >= 0 ? offset : bytes.size() + offset] = value;
  auto stream = ByteStream::Create(static_cast<std::uint32_t>(bytes.size()));
  stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return stream;
}

TEST(TicketSettingsMarshallerTest, RefusesMalformedBytes) {
  const TicketSettings s;  // empty texts: fixed offsets below
  // version | jobId len(4) | jobName len(4) | copies(4) | sizeName len(4) "A4" | w(8) h(8)
  // | mediaType len(4) | weight(8) | sides | colour | collate | staple | booklet | bin len | ranges len
  // | numberUp(4) | order | cover | cover type len(4) | cover weight(8) | insert pages len(4)
  // | insert type len(4) | insert weight(8) | finished w(8) h(8) | bleed(8) | holes | fold | ...
  const int sidesOffset = 1 + 4 + 4 + 4 + 4 + 2 + 8 + 8 + 4 + 8;
  const int orderOffset = sidesOffset + 5 + 4 + 4 + 4;
  const int holesOffset = orderOffset + 2 + 4 + 8 + 4 + 4 + 8 + 8 * 3;
  struct Case {
    const char* name;
    int offset;
    std::uint8_t value;
  };
  for (const Case& c :
       {Case{"layout version 0", 0, 0}, Case{"layout version from the future", 0, 4},
        Case{"sides out of range", sidesOffset, 3}, Case{"colour mode out of range", sidesOffset + 1, 2},
        Case{"collate neither 0 nor 1", sidesOffset + 2, 2}, Case{"staple out of range", sidesOffset + 3, 7},
        Case{"booklet neither 0 nor 1", sidesOffset + 4, 2},
        Case{"number-up order out of range", orderOffset, 4}, Case{"cover out of range", orderOffset + 1, 4},
        Case{"holes out of range", holesOffset, 6}, Case{"fold out of range", holesOffset + 1, 4},
        Case{"job id length past the end", 4, 0x7F}, Case{"last text length past the end", -1, 0x10}}) {
    auto stream = Patched(s, c.offset, c.value);
    EXPECT_THROW(TicketSettingsMarshaller::Decode(stream, nullptr), TicketSettingsError) << c.name;
  }
}

TEST(TicketSettingsMarshallerTest, RefusesEveryTruncation) {
  auto good = Encoded(FullySet());
  for (std::uint32_t length = 0; length < good->Size(); ++length) {
    auto stream = ByteStream::Create(length);
    stream->Write(good->Data(), length);
    EXPECT_THROW(TicketSettingsMarshaller::Decode(stream, nullptr), TicketSettingsError) << length;
  }
}

}  // namespace
