/*
 * Builds the transport's settings from environment variables and passes its records on to the
 * runtime. FromEnvironment starts from the defaults in SocketSettings and sends each variable
 * through Setting, which returns either a value within the given range or the fallback. Some
 * defaults depend on the number of cores, so that count is taken before they are worked out.
 */
#include "SocketSettings.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "../RuntimeRecords.h"

namespace quorl::ipc::unix_socket {
namespace {

constexpr const char* kSource = "runtime/unix/SocketSettings";
constexpr const char* kFunction = "quorl::ipc::unix_socket::SocketSettings::FromEnvironment";

// The value of `name` within [low, high], or `fallback` when unset; a bad value is reported.
std::uint64_t Setting(const char* name, std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise spoil a good value.
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Each test catches what the others may miss: errno a number too large for the type, `*end`
  // trailing text as in "10ms", and the minus sign a value such as "-5", which strtoull wraps to a
  // huge number instead of refusing.
  if (errno != 0 || *end != '\0' || *text == '-' || value < low || value > high) {
    Report(kSource, __LINE__, kFunction,
           std::string(name) + "='" + text + "' is not a whole number from " + std::to_string(low) + " to " +
               std::to_string(high) + "; using " + std::to_string(fallback) + " (fix or unset " + name + ")");
    return fallback;
  }
  return value;
}

}  // namespace

SocketSettings SocketSettings::FromEnvironment() {
  SocketSettings settings;
  // The upper bound of 2^30 fits 32 bits, so the cast loses nothing.
  settings.limits.maxFrameBytes = static_cast<std::uint32_t>(
      Setting("MERVALOX_MAX_FRAME_BYTES", 64, 1u << 30, settings.limits.maxFrameBytes));
  settings.limits.maxStubs =
      static_cast<std::size_t>(Setting("MERVALOX_MAX_STUBS", 1, 1u << 24, settings.limits.maxStubs));
  settings.limits.maxRequestsInFlight = static_cast<std::size_t>(
      Setting("MERVALOX_MAX_REQUESTS_IN_FLIGHT", 1, 65536, settings.limits.maxRequestsInFlight));
  settings.limits.maxBytesInFlight =
      Setting("MERVALOX_MAX_BYTES_IN_FLIGHT", 4096, std::uint64_t{1} << 40, settings.limits.maxBytesInFlight);
  // hardware_concurrency may return 0 when the count is unknown; that is taken as one core.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // One core gives 4 threads, 8 cores give 16, and 40 cores give 64 rather than 80. The cap of 64
  // applies to the default alone: the variable may ask for up to 256.
  settings.serverThreads =
      static_cast<unsigned>(Setting("MERVALOX_SERVER_THREADS", 1, 256, std::min(64u, std::max(4u, 2 * cores))));
  settings.callTimeout = std::chrono::milliseconds(Setting("MERVALOX_CALL_TIMEOUT_MS", 0, 86400000, 0));
  settings.handshakeTimeout =
      std::chrono::milliseconds(Setting("MERVALOX_HANDSHAKE_TIMEOUT_MS", 0, 86400000,
                                        static_cast<std::uint64_t>(settings.handshakeTimeout.count())));
  // The range starts at 1, so 0 does not mean "for ever" here as it does for the two timeouts
  // above; it is reported and the default is used.
  settings.replyTimeout = std::chrono::milliseconds(Setting("MERVALOX_REPLY_TIMEOUT_MS", 1, 86400000,
                                                            static_cast<std::uint64_t>(settings.replyTimeout.count())));
  settings.frameTrace = Setting("MERVALOX_FRAME_TRACE", 0, 1, 0) == 1;
  // Looking without sleeping pays only where the other side has a core of its own to answer on.
  settings.replySpin = std::chrono::microseconds(
      Setting("MERVALOX_REPLY_SPIN_US", 0, 1000, cores >= 2 ? static_cast<std::uint64_t>(settings.replySpin.count()) : 0));
  // With 8 cores, 4 callers and 2 server threads may spin at once. The lower bound of 1 matters on
  // small machines, where the division gives 0.
  settings.replySpinners = std::max(1u, cores / 2);
  settings.serverSpinners = std::max(1u, cores / 4);
  // The core count changes only the default, so a value set in the environment still turns
  // spinning on with fewer than 4 cores.
  settings.serverSpin = std::chrono::microseconds(
      Setting("MERVALOX_SERVER_SPIN_US", 0, 1000, cores >= 4 ? static_cast<std::uint64_t>(settings.serverSpin.count()) : 0));
  // The upper bound equals ClientConnection::kMaxSockets, the size of its lane array; change the
  // two together.
  settings.socketsPerConnection =
      static_cast<unsigned>(Setting("MERVALOX_SOCKETS_PER_CONNECTION", 1, 16, settings.socketsPerConnection));
  return settings;
}

void Report(const char* sourceFile, int line, const char* function, const std::string& text) {
  RuntimeFault(sourceFile, line, function, text);
}

void Trace(const char* sourceFile, int line, const char* function, const std::string& text) {
  kev_trc_log(sourceFile, line, function, kRuntimeComponent, kev_trc_msg(text.c_str()));
}

}  // namespace quorl::ipc::unix_socket
