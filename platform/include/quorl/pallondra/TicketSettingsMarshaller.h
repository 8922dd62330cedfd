// TicketSettingsMarshaller: the wire codec of TicketSettings, and the error it refuses bytes with.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorl/ipc/ByteStream.h"
#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/pallondra/Export.h"
#include "quorl/pallondra/TicketSettings.h"

namespace quorl::iface::pallondra {

// Raised by `TicketSettingsMarshaller::Decode` for bytes that are not a ticket: an unknown layout
// version, an enumeration value out of range, a length running past the stream's end.
class PALLONDRA_API TicketSettingsError : public std::runtime_error {
 public:
  explicit TicketSettingsError(const std::string& what);
};

// Wire codec of `TicketSettings`: a versioned little-endian layout. `Encode` writes exactly
// `SizeOf` bytes, in the oldest layout that holds the settings (3, or 4 for a perfect-bound
// book), so that settings an older peer can read reach it as they always did; `Decode` consumes
// exactly the bytes `Encode` wrote. `Decode` also reads every earlier layout, giving the settings it lacks
// their defaults. The handler is the connection of the call; this layout does not need it.
class PALLONDRA_API TicketSettingsMarshaller {
 public:
  // The newest layout `Encode` writes. Version 2 added the booklet flag; version 3 N-up, covers
  // and inserts, the finished size and bleed, holes, folds, and who the job is for and when;
  // version 4 perfect binding and the spine's width.
  static constexpr std::uint8_t kLayoutVersion = 4;
  // The layout of every ticket that is not perfect-bound.
  static constexpr std::uint8_t kLayoutVersionBeforePerfectBinding = 3;
  // The oldest layout `Decode` still reads.
  static constexpr std::uint8_t kOldestLayoutVersion = 1;

  // Appends `settings` to `stream`. Throws `TicketSettingsError` for a text too long for the
  // layout and `ipc::RuntimeError` for a stream without `SizeOf` bytes of room, in both cases
  // before a byte is written.
  static void Encode(std::shared_ptr<ipc::ByteStream> stream, const TicketSettings& settings,
                     std::shared_ptr<ipc::ConnectionHandler> handler);

  // Reads one ticket. Throws `TicketSettingsError` for malformed bytes, having read nothing
  // outside the stream; what it consumed of the stream before the fault is left consumed.
  static TicketSettings Decode(std::shared_ptr<ipc::ByteStream> stream,
                               std::shared_ptr<ipc::ConnectionHandler> handler);

  // As `Decode`, into `settings`, whose texts reuse their buffers when they are large enough. On a
  // refusal `settings` holds the fields read before the fault, the others unchanged.
  static void DecodeInto(const std::shared_ptr<ipc::ByteStream>& stream, TicketSettings& settings,
                         const std::shared_ptr<ipc::ConnectionHandler>& handler);

  // The byte count `Encode` writes for `settings`. Throws `TicketSettingsError` when a text is
  // too long for the layout.
  static std::int32_t SizeOf(const TicketSettings& settings);
};

}  // namespace quorl::iface::pallondra
