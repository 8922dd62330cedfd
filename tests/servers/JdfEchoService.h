#pragma once

#include <memory>
#include <string>

#include "mervalox/IJdfEncoderServer.h"

// An encoder service for the cross-process tests of the library: its sessions answer every
// ticket with the request's own data, so a caller can tell its reply from anyone else's, and a
// few inputs are commands.
namespace mervalox::testing::jdf_echo {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

// Inputs a session treats as commands. Any other input is echoed.
inline constexpr char kHold[] = "hold";     // say "held", wait until ReleaseHeld (at most 60 s), echo
inline constexpr char kSleep[] = "sleep:";  // "sleep:<ms>:...": answer after that many milliseconds
inline constexpr char kStats[] = "stats";   // output "sessions <live sessions> calls <tickets echoed>"

// The output of an echoed ticket: the input and the settings' texts and numbers, joined.
std::string Echo(const std::string& input, const TicketSettings& settings);

// The stats output for `sessions` live sessions and `calls` tickets echoed.
std::string Stats(long sessions, long calls);

// The server object. `onHeld` is called on the serving thread for each held ticket.
class EchoServer final : public IJdfEncoderServer {
 public:
  explicit EchoServer(void (*onHeld)());

  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override;

  // Registers `server` and checks that requests reach it (and not another server of the same
  // name): true if they do.
  static bool Offer(const std::shared_ptr<EchoServer>& server);
  static void Withdraw();

 private:
  void (*const onHeld_)();
};

// Lets every held ticket, and every later one, go on at once.
void ReleaseHeld();

}  // namespace mervalox::testing::jdf_echo
