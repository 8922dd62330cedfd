#include "quorl/pallondra/TicketSettingsMarshaller.h"

#include <cstring>
#include <limits>
#include <string>

namespace quorl::iface::pallondra {
namespace {

// Layout, version 1, little-endian, no padding:
//   u8 version | text jobId | text jobName | i32 copies | text sizeName | f64 width | f64 height
//   | text mediaType | f64 weight | u8 sides | u8 colorMode | u8 collate | u8 staple
//   | text outputBin | text pageRanges
// where a text is a u32 byte count and the bytes.
constexpr std::int64_t kTextHeaderSize = 4;
constexpr std::int64_t kFixedSize = 1 + 4 + 8 * 3 + 4 * 1 + 6 * kTextHeaderSize;

using ipc::ByteStream;

template <typename T>
void Put(ByteStream& stream, T value) {
  stream.Write(&value, sizeof value);
}

void PutText(ByteStream& stream, const std::string& text) {
  Put(stream, static_cast<std::uint32_t>(text.size()));
  stream.Write(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Reads from the stream only what it holds: every count is checked against what is left first.
class Reader {
 public:
  explicit Reader(ByteStream& stream) : stream_(stream) {}

  template <typename T>
  T Get(const char* field) {
    Need(sizeof(T), field);
    T value;
    std::memcpy(&value, stream_.Read(sizeof(T)), sizeof(T));
    return value;
  }

  std::string GetText(const char* field) {
    const auto length = Get<std::uint32_t>(field);
    if (length == 0) return {};
    Need(length, field);
    return std::string(reinterpret_cast<const char*>(stream_.Read(length)), length);
  }

  template <typename Enum>
  Enum GetEnum(const char* field, std::uint8_t last) {
    const auto value = Get<std::uint8_t>(field);
    if (value > last)
      throw TicketSettingsError("ticket settings: " + std::string(field) + " value " + std::to_string(value) +
                                " is not one of 0.." + std::to_string(last));
    return static_cast<Enum>(value);
  }

 private:
  void Need(std::uint64_t count, const char* field) {
    if (count > stream_.Remaining())
      throw TicketSettingsError("ticket settings: " + std::string(field) + " needs " + std::to_string(count) +
                                " bytes but only " + std::to_string(stream_.Remaining()) + " are left");
  }

  ByteStream& stream_;
};

}  // namespace

TicketSettingsError::TicketSettingsError(const std::string& what) : std::runtime_error(what) {}

std::int32_t TicketSettingsMarshaller::SizeOf(const TicketSettings& s) {
  const std::int64_t size = kFixedSize + static_cast<std::int64_t>(s.jobId.size() + s.jobName.size() +
                                                                   s.media.sizeName.size() +
                                                                   s.media.mediaType.size() +
                                                                   s.outputBin.size() + s.pageRanges.size());
  if (size > std::numeric_limits<std::int32_t>::max())
    throw TicketSettingsError("ticket settings of " + std::to_string(size) + " bytes are too long to encode");
  return static_cast<std::int32_t>(size);
}

void TicketSettingsMarshaller::Encode(std::shared_ptr<ipc::ByteStream> stream, const TicketSettings& s,
                                      std::shared_ptr<ipc::ConnectionHandler> /*handler*/) {
  SizeOf(s);  // refuses texts too long for the layout before a byte is written
  ByteStream& out = *stream;
  Put(out, kLayoutVersion);
  PutText(out, s.jobId);
  PutText(out, s.jobName);
  Put(out, s.copies);
  PutText(out, s.media.sizeName);
  Put(out, s.media.widthPoints);
  Put(out, s.media.heightPoints);
  PutText(out, s.media.mediaType);
  Put(out, s.media.weightGsm);
  Put(out, static_cast<std::uint8_t>(s.sides));
  Put(out, static_cast<std::uint8_t>(s.colorMode));
  Put(out, static_cast<std::uint8_t>(s.collate ? 1 : 0));
  Put(out, static_cast<std::uint8_t>(s.staple));
  PutText(out, s.outputBin);
  PutText(out, s.pageRanges);
}

TicketSettings TicketSettingsMarshaller::Decode(std::shared_ptr<ipc::ByteStream> stream,
                                                std::shared_ptr<ipc::ConnectionHandler> /*handler*/) {
  Reader in(*stream);
  const auto version = in.Get<std::uint8_t>("layout version");
  if (version != kLayoutVersion)
    throw TicketSettingsError("ticket settings: layout version " + std::to_string(version) +
                              " is unknown (this module reads version " + std::to_string(kLayoutVersion) + ")");
  TicketSettings s;
  s.jobId = in.GetText("job id");
  s.jobName = in.GetText("job name");
  s.copies = in.Get<std::int32_t>("copies");
  s.media.sizeName = in.GetText("media size name");
  s.media.widthPoints = in.Get<double>("media width");
  s.media.heightPoints = in.Get<double>("media height");
  s.media.mediaType = in.GetText("media type");
  s.media.weightGsm = in.Get<double>("media weight");
  s.sides = in.GetEnum<Sides>("sides", static_cast<std::uint8_t>(Sides::TwoSidedShortEdge));
  s.colorMode = in.GetEnum<ColorMode>("colour mode", static_cast<std::uint8_t>(ColorMode::Monochrome));
  s.collate = in.GetEnum<std::uint8_t>("collate", 1) != 0;
  s.staple = in.GetEnum<StaplePosition>("staple position", static_cast<std::uint8_t>(StaplePosition::DualTop));
  s.outputBin = in.GetText("output bin");
  s.pageRanges = in.GetText("page ranges");
  return s;
}

}  // namespace quorl::iface::pallondra
