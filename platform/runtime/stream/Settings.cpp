// Reads the stream transport's settings from the environment.
#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../RuntimeRecords.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/Settings";
constexpr const char* kFunction = "quorl::ipc::stream::Settings::FromEnvironment";
constexpr std::uint64_t kDay = 86400000;

// Only digits: strtoull alone would also take leading blanks and a sign.
bool IsDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The value of `name` within [low, high], or `fallback` when unset; a bad value is reported.
std::uint64_t Setting(const char* name, std::uint64_t low, std::uint64_t high, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const std::string instead = "; using " + std::to_string(fallback) + " (fix or unset " + name + ")";
  if (!IsDigits(text)) {
    RuntimeRecord(kev_warning, kSource, __LINE__, kFunction,
                  std::string(name) + "='" + text + "' is not a whole number" + instead);
    return fallback;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno != 0 || value < low || value > high) {
    RuntimeRecord(kev_warning, kSource, __LINE__, kFunction,
                  std::string(name) + "=" + text + " is out of range, " + std::to_string(low) + " to " +
                      std::to_string(high) + instead);
    return fallback;
  }
  return value;
}

std::chrono::milliseconds Milliseconds(const char* name, std::uint64_t low,
                                       std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(Setting(name, low, kDay, static_cast<std::uint64_t>(fallback.count())));
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  ConnectionLimits& limits = settings.limits;
  limits.maxFrameBytes =
      static_cast<std::uint32_t>(Setting("MERVALOX_MAX_FRAME_BYTES", 64, 1u << 30, limits.maxFrameBytes));
  limits.maxStubs = static_cast<std::size_t>(Setting("MERVALOX_MAX_STUBS", 1, 1u << 24, limits.maxStubs));
  settings.serverBudgetBytes =
      Setting("MERVALOX_SERVER_BUDGET_BYTES", 1u << 20, std::uint64_t{1} << 40, settings.serverBudgetBytes);
  settings.maxChannels =
      static_cast<std::size_t>(Setting("MERVALOX_MAX_CHANNELS", 1, 1u << 20, settings.maxChannels));
  settings.channelsPerConnection = static_cast<std::size_t>(
      Setting("MERVALOX_CHANNELS_PER_CONNECTION", 1, 64, settings.channelsPerConnection));
  settings.callTimeout = Milliseconds("MERVALOX_CALL_TIMEOUT_MS", 1, settings.callTimeout);
  settings.handshakeTimeout = Milliseconds("MERVALOX_HANDSHAKE_TIMEOUT_MS", 0, settings.handshakeTimeout);
  settings.replyTimeout = Milliseconds("MERVALOX_REPLY_TIMEOUT_MS", 1, settings.replyTimeout);
  settings.frameTimeout = Milliseconds("MERVALOX_FRAME_TIMEOUT_MS", 1, settings.frameTimeout);
  settings.frameMinBytesPerSecond =
      Setting("MERVALOX_FRAME_MIN_BYTES_PER_S", 1, std::uint64_t{1} << 40, settings.frameMinBytesPerSecond);
  settings.drainTimeout = Milliseconds("MERVALOX_DRAIN_TIMEOUT_MS", 0, settings.drainTimeout);
  settings.threadStackBytes = static_cast<std::size_t>(
      Setting("MERVALOX_THREAD_STACK_BYTES", 64u << 10, 256u << 20, settings.threadStackBytes));
  settings.frameTrace = Setting("MERVALOX_FRAME_TRACE", 0, 1, 0) == 1;
  settings.budgetWait = Milliseconds("MERVALOX_SERVER_BUDGET_WAIT_MS", 1, settings.budgetWait);
  settings.budgetPercentPerProcess =
      Setting("MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS", 1, 100, settings.budgetPercentPerProcess);
  return settings;
}

std::string SettingText(const char* name, std::chrono::milliseconds value) {
  return std::string(name) + "=" + std::to_string(value.count()) + " ms";
}

}  // namespace quorl::ipc::stream
