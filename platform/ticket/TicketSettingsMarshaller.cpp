// TicketSettingsMarshaller: the versioned layout of a ticket, written and read field by field.
#include "quorl/pallondra/TicketSettingsMarshaller.h"

#include <cstring>
#include <limits>
#include <string>

namespace quorl::iface::pallondra {
namespace {

// Layout, version 2, little-endian, no padding:
//   u8 version | text jobId | text jobName | i32 copies | text sizeName | f64 width | f64 height
//   | text mediaType | f64 weight | u8 sides | u8 colorMode | u8 collate | u8 staple | u8 booklet
//   | text outputBin | text pageRanges
//   | i32 numberUp | u8 numberUpOrder | u8 cover | text coverStock.mediaType | f64 coverStock.weight
//   | text insertPages | text insertStock.mediaType | f64 insertStock.weight | f64 finishedWidth
//   | f64 finishedHeight | f64 bleed | u8 holes | u8 fold | text customerName
//   | text customerJobId | text deadline | i32 priority | text operatorNote
//   | u8 perfectBound | f64 spineWidth
// where a text is a u32 byte count and the bytes. Version 3 ends after operatorNote, version 2
// after pageRanges, and version 1 also lacks the booklet byte; what they lack reads as its
// default.
constexpr std::int64_t kTextHeaderSize = 4;
constexpr std::int64_t kVersion2FixedSize = 1 + 4 + 8 * 3 + 5 * 1 + 6 * kTextHeaderSize;
constexpr std::int64_t kVersion3TailFixedSize = 4 + 1 + 1 + 8 + 8 + 8 * 3 + 1 + 1 + 4 + 7 * kTextHeaderSize;
constexpr std::int64_t kFixedSize = kVersion2FixedSize + kVersion3TailFixedSize;
static_assert(kFixedSize == 138, "the fixed part of layout 3 is 138 bytes");
constexpr std::int64_t kVersion4TailSize = 1 + 8;
constexpr std::uint8_t kFirstVersionWithBooklet = 2;
constexpr std::uint8_t kFirstVersionWithFinishing = 3;
constexpr std::uint8_t kFirstVersionWithPerfectBinding = 4;

// Layout 4 only for what layout 3 cannot hold, so every other ticket keeps its bytes.
bool NeedsLayout4(const TicketSettings& s) { return s.perfectBound || s.spineWidthPoints != 0.0; }

using ipc::ByteStream;

// Writes into room already claimed of the stream, which SizeOf has sized exactly.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : at_(at) {}

  template <typename T>
  void Put(T value) {
    std::memcpy(at_, &value, sizeof value);
    at_ += sizeof value;
  }

  void PutText(const std::string& text) {
    Put(static_cast<std::uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

 private:
  std::uint8_t* at_;
};

// Reads from the stream only what it holds: every count is checked against what is left first.
// Fields are read from the stream's bytes in place; the stream is moved past them once, at the
// end, or up to the fault before a refusal.
class Reader {
 public:
  explicit Reader(ByteStream& stream)
      : stream_(stream),
        begin_(stream.Data() + stream.ReadOffset()),
        at_(begin_),
        end_(begin_ + stream.Remaining()) {}

  template <typename T>
  T Get(const char* field) {
    Need(sizeof(T), field);
    T value;
    std::memcpy(&value, at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }

  // Into `text`, whose buffer is reused when it is large enough. Inline, and an empty text only
  // cleared: most of a ticket's texts are empty, and a call per text cost more than its reading.
  [[gnu::always_inline]] void GetText(std::string& text, const char* field) {
    const auto length = Get<std::uint32_t>(field);
    if (length == 0) {
      text.clear();
      return;
    }
    Need(length, field);
    text.assign(reinterpret_cast<const char*>(at_), length);
    at_ += length;
  }

  template <typename Enum>
  Enum GetEnum(const char* field, std::uint8_t last) {
    const auto value = Get<std::uint8_t>(field);
    if (value > last) [[unlikely]]
      RefuseEnum(field, value, last);
    return static_cast<Enum>(value);
  }

  // Moves the stream past what was read.
  void Finish() { stream_.Read(static_cast<std::uint32_t>(at_ - begin_)); }

  // Leaves what was read consumed and throws.
  [[noreturn]] void Refuse(const std::string& text) {
    Finish();
    throw TicketSettingsError(text);
  }

 private:
  void Need(std::uint64_t count, const char* field) {
    if (count > static_cast<std::uint64_t>(end_ - at_)) [[unlikely]]
      RefuseShort(count, field);
  }

  // The refusals are kept out of line so that the checks above stay small enough to inline.
  [[noreturn, gnu::noinline, gnu::cold]] void RefuseShort(std::uint64_t count, const char* field) {
    Refuse("ticket settings: " + std::string(field) + " needs " + std::to_string(count) + " bytes but only " +
           std::to_string(end_ - at_) + " are left");
  }
  [[noreturn, gnu::noinline, gnu::cold]] void RefuseEnum(const char* field, std::uint8_t value,
                                                         std::uint8_t last) {
    Refuse("ticket settings: " + std::string(field) + " value " + std::to_string(value) +
           " is not one of 0.." + std::to_string(last));
  }

  ByteStream& stream_;
  const std::uint8_t* const begin_;
  const std::uint8_t* at_;
  const std::uint8_t* const end_;
};

}  // namespace

TicketSettingsError::TicketSettingsError(const std::string& what) : std::runtime_error(what) {}

std::int32_t TicketSettingsMarshaller::SizeOf(const TicketSettings& s) {
  const std::int64_t size =
      kFixedSize + (NeedsLayout4(s) ? kVersion4TailSize : 0) +
      static_cast<std::int64_t>(s.jobId.size() + s.jobName.size() + s.media.sizeName.size() +
                                s.media.mediaType.size() + s.outputBin.size() + s.pageRanges.size() +
                                s.coverStock.mediaType.size() + s.insertPages.size() +
                                s.insertStock.mediaType.size() + s.customerName.size() +
                                s.customerJobId.size() + s.deadline.size() + s.operatorNote.size());
  if (size > std::numeric_limits<std::int32_t>::max())
    throw TicketSettingsError("ticket settings of " + std::to_string(size) + " bytes are too long to encode");
  return static_cast<std::int32_t>(size);
}

void TicketSettingsMarshaller::Encode(std::shared_ptr<ipc::ByteStream> stream, const TicketSettings& s,
                                      std::shared_ptr<ipc::ConnectionHandler> /*handler*/) {
  // Refuses texts too long for the layout, and a stream without room, before a byte is written.
  Writer out(stream->Claim(static_cast<std::uint32_t>(SizeOf(s))));
  const bool layout4 = NeedsLayout4(s);
  out.Put(layout4 ? kLayoutVersion : kLayoutVersionBeforePerfectBinding);
  out.PutText(s.jobId);
  out.PutText(s.jobName);
  out.Put(s.copies);
  out.PutText(s.media.sizeName);
  out.Put(s.media.widthPoints);
  out.Put(s.media.heightPoints);
  out.PutText(s.media.mediaType);
  out.Put(s.media.weightGsm);
  out.Put(static_cast<std::uint8_t>(s.sides));
  out.Put(static_cast<std::uint8_t>(s.colorMode));
  out.Put(static_cast<std::uint8_t>(s.collate ? 1 : 0));
  out.Put(static_cast<std::uint8_t>(s.staple));
  out.Put(static_cast<std::uint8_t>(s.booklet ? 1 : 0));
  out.PutText(s.outputBin);
  out.PutText(s.pageRanges);
  out.Put(s.numberUp);
  out.Put(static_cast<std::uint8_t>(s.numberUpOrder));
  out.Put(static_cast<std::uint8_t>(s.cover));
  out.PutText(s.coverStock.mediaType);
  out.Put(s.coverStock.weightGsm);
  out.PutText(s.insertPages);
  out.PutText(s.insertStock.mediaType);
  out.Put(s.insertStock.weightGsm);
  out.Put(s.finishedWidthPoints);
  out.Put(s.finishedHeightPoints);
  out.Put(s.bleedPoints);
  out.Put(static_cast<std::uint8_t>(s.holes));
  out.Put(static_cast<std::uint8_t>(s.fold));
  out.PutText(s.customerName);
  out.PutText(s.customerJobId);
  out.PutText(s.deadline);
  out.Put(s.priority);
  out.PutText(s.operatorNote);
  if (!layout4) return;
  out.Put(static_cast<std::uint8_t>(s.perfectBound ? 1 : 0));
  out.Put(s.spineWidthPoints);
}

TicketSettings TicketSettingsMarshaller::Decode(std::shared_ptr<ipc::ByteStream> stream,
                                                std::shared_ptr<ipc::ConnectionHandler> handler) {
  TicketSettings s;
  DecodeInto(stream, s, handler);
  return s;
}

void TicketSettingsMarshaller::DecodeInto(const std::shared_ptr<ipc::ByteStream>& stream, TicketSettings& s,
                                          const std::shared_ptr<ipc::ConnectionHandler>& /*handler*/) {
  Reader in(*stream);
  const auto version = in.Get<std::uint8_t>("layout version");
  if (version < kOldestLayoutVersion || version > kLayoutVersion)
    in.Refuse("ticket settings: layout version " + std::to_string(version) +
              " is unknown (this module reads versions " + std::to_string(kOldestLayoutVersion) + " to " +
              std::to_string(kLayoutVersion) + ")");
  in.GetText(s.jobId, "job id");
  in.GetText(s.jobName, "job name");
  s.copies = in.Get<std::int32_t>("copies");
  in.GetText(s.media.sizeName, "media size name");
  s.media.widthPoints = in.Get<double>("media width");
  s.media.heightPoints = in.Get<double>("media height");
  in.GetText(s.media.mediaType, "media type");
  s.media.weightGsm = in.Get<double>("media weight");
  s.sides = in.GetEnum<Sides>("sides", static_cast<std::uint8_t>(Sides::TwoSidedShortEdge));
  s.colorMode = in.GetEnum<ColorMode>("colour mode", static_cast<std::uint8_t>(ColorMode::Monochrome));
  s.collate = in.GetEnum<std::uint8_t>("collate", 1) != 0;
  s.staple =
      in.GetEnum<StaplePosition>("staple position", static_cast<std::uint8_t>(StaplePosition::DualTop));
  s.booklet = version >= kFirstVersionWithBooklet && in.GetEnum<std::uint8_t>("booklet", 1) != 0;
  in.GetText(s.outputBin, "output bin");
  in.GetText(s.pageRanges, "page ranges");
  if (version < kFirstVersionWithFinishing) {
    // Into a ticket that held another, the settings this layout lacks go back to their defaults.
    const TicketSettings defaults;
    s.numberUp = defaults.numberUp;
    s.numberUpOrder = defaults.numberUpOrder;
    s.cover = defaults.cover;
    s.coverStock = defaults.coverStock;
    s.insertPages.clear();
    s.insertStock = defaults.insertStock;
    s.finishedWidthPoints = defaults.finishedWidthPoints;
    s.finishedHeightPoints = defaults.finishedHeightPoints;
    s.bleedPoints = defaults.bleedPoints;
    s.holes = defaults.holes;
    s.fold = defaults.fold;
    s.customerName.clear();
    s.customerJobId.clear();
    s.deadline.clear();
    s.priority = defaults.priority;
    s.operatorNote.clear();
    s.perfectBound = defaults.perfectBound;
    s.spineWidthPoints = defaults.spineWidthPoints;
    in.Finish();
    return;
  }
  s.numberUp = in.Get<std::int32_t>("number up");
  s.numberUpOrder =
      in.GetEnum<NUpOrder>("number-up order", static_cast<std::uint8_t>(NUpOrder::TopToBottomRightToLeft));
  s.cover = in.GetEnum<CoverPrinting>("cover", static_cast<std::uint8_t>(CoverPrinting::Blank));
  in.GetText(s.coverStock.mediaType, "cover media type");
  s.coverStock.weightGsm = in.Get<double>("cover weight");
  in.GetText(s.insertPages, "insert pages");
  in.GetText(s.insertStock.mediaType, "insert media type");
  s.insertStock.weightGsm = in.Get<double>("insert weight");
  s.finishedWidthPoints = in.Get<double>("finished width");
  s.finishedHeightPoints = in.Get<double>("finished height");
  s.bleedPoints = in.Get<double>("bleed");
  s.holes = in.GetEnum<HolePattern>("holes", static_cast<std::uint8_t>(HolePattern::Us4));
  s.fold = in.GetEnum<Fold>("fold", static_cast<std::uint8_t>(Fold::Z));
  in.GetText(s.customerName, "customer name");
  in.GetText(s.customerJobId, "customer job id");
  in.GetText(s.deadline, "deadline");
  s.priority = in.Get<std::int32_t>("priority");
  in.GetText(s.operatorNote, "operator note");
  if (version < kFirstVersionWithPerfectBinding) {
    s.perfectBound = false;
    s.spineWidthPoints = 0.0;
  } else {
    s.perfectBound = in.GetEnum<std::uint8_t>("perfect bound", 1) != 0;
    s.spineWidthPoints = in.Get<double>("spine width");
  }
  in.Finish();
}

}  // namespace quorl::iface::pallondra
