#pragma once

#include <string>

#include "quorl/pallondra/TicketSettings.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettings;

// One client's encoding session. Implemented by the server application; in a client process
// the object is a proxy for the server's. The runtime calls an implementation on its own
// threads, and calls of one client made at once run at the same time: an implementation must
// accept concurrent calls. A proxy may be shared between threads (see IJdfEncoderServer).
struct IJdfEncoderSession {
  // Turns `settings` for the document `input` into the encoder's output text. Returns the
  // success flag; `output` is replaced with the output text (or a reason on failure).
  //
  // On a proxy: when the connection is lost during the call, a record is written, the result is
  // false and `output` is left empty. Throws, having sent nothing and left `output` unchanged:
  // - `std::length_error` when `input` is longer than a 32-bit length can say, or the request
  //   as a whole is larger than a 32-bit size;
  // - `quorl::iface::pallondra::TicketSettingsError` when `settings` are too long to encode
  //   (their texts together beyond a 32-bit size);
  // - `quorl::ipc::RuntimeError` when the request is larger than the connection's frame limit
  //   (MERVALOX_MAX_FRAME_BYTES, 64 MiB by default).
  // A reply too short for its fields throws `quorl::ipc::RuntimeError` and leaves `output`
  // unchanged.
  virtual bool encodeTicket(const std::string& input, const TicketSettings& settings,
                            std::string& output) = 0;

  virtual ~IJdfEncoderSession() = default;
};

}  // namespace quorl::iface::mervalox
