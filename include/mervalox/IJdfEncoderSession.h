#pragma once

#include <string>

#include "quorl/pallondra/TicketSettings.h"

namespace quorl::iface::mervalox {

using pallondra::TicketSettings;

// One client's encoding session. Implemented by the server application; in a client process
// the object is a proxy for the server's. An implementation must accept concurrent calls.
struct IJdfEncoderSession {
  // Turns `settings` for the document `input` into the encoder's output text. Returns the
  // success flag; `output` is replaced with the output text (or a reason on failure).
  //
  // On a proxy: when the connection is lost during the call, a record is written, the result is
  // false and `output` is left empty. A reply too short for its fields throws
  // `quorl::ipc::RuntimeError` and leaves `output` unchanged.
  virtual bool encodeTicket(const std::string& input, const TicketSettings& settings,
                            std::string& output) = 0;

  virtual ~IJdfEncoderSession() = default;
};

}  // namespace quorl::iface::mervalox
