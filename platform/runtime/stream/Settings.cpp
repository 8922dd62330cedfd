// Reads the stream transport's settings from the environment.
#include "Settings.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>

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

// A field's value as a row reads and writes it; a value within the row's range fits the field.
std::uint64_t Count(std::chrono::milliseconds value) { return static_cast<std::uint64_t>(value.count()); }
std::uint64_t Count(bool value) { return value ? 1 : 0; }
template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
std::uint64_t Count(Number value) {
  return value;
}
void Assign(std::chrono::milliseconds& field, std::uint64_t value) {
  field = std::chrono::milliseconds(value);
}
void Assign(bool& field, std::uint64_t value) { field = value == 1; }
template <typename Number, typename = std::enable_if_t<std::is_integral_v<Number>>>
void Assign(Number& field, std::uint64_t value) {
  field = static_cast<Number>(value);
}

// The reading and the writing of one field of Settings, for its row.
#define MERVALOX_SETTING_FIELD(member)               \
  [](const Settings& s) { return Count(s.member); }, \
      [](Settings& s, std::uint64_t value) { Assign(s.member, value); }

using R = SettingRow;
constexpr SettingRow kTable[] = {
    {"MERVALOX_MAX_FRAME_BYTES", 64, 1u << 30, R::kBoth,
     "largest message a connection accepts, in bytes; a larger one drops the connection",
     MERVALOX_SETTING_FIELD(limits.maxFrameBytes)},
    {"MERVALOX_MAX_CHANNELS", 1, 1u << 20, R::kServer,
     "channels one service holds open at once, busy or idle", MERVALOX_SETTING_FIELD(maxChannels)},
    {"MERVALOX_MAX_CHANNELS_PER_PROCESS", 1, 1u << 20, R::kServer,
     "channels one client process may hold open on a service at once",
     MERVALOX_SETTING_FIELD(maxChannelsPerProcess)},
    {"MERVALOX_MAX_THREADS", 1, 1u << 16, R::kServer, "threads a service runs channels on at once",
     MERVALOX_SETTING_FIELD(maxThreads)},
    {"MERVALOX_CHANNEL_IDLE_MS", 1, kDay, R::kServer,
     "how long a channel waits for its next message on a thread of its own, in milliseconds",
     MERVALOX_SETTING_FIELD(channelIdle)},
    {"MERVALOX_CHANNELS_PER_CONNECTION", 1, Settings::kMostChannelsPerConnection, R::kClient,
     "channels a client opens for one connection as its calls overlap",
     MERVALOX_SETTING_FIELD(channelsPerConnection)},
    {"MERVALOX_MAX_STUBS", 1, 1u << 24, R::kBoth, "objects one connection may hold",
     MERVALOX_SETTING_FIELD(limits.maxStubs)},
    {"MERVALOX_CALL_TIMEOUT_MS", 1, kDay, R::kClient, "bounds every wait of a call, in milliseconds",
     MERVALOX_SETTING_FIELD(callTimeout)},
    {"MERVALOX_HANDSHAKE_TIMEOUT_MS", 0, kDay, R::kBoth,
     "how long either side waits for the other's hello, in milliseconds; 0: no limit",
     MERVALOX_SETTING_FIELD(handshakeTimeout)},
    {"MERVALOX_FRAME_TIMEOUT_MS", 1, kDay, R::kServer,
     "how long a message once begun may take to arrive, in milliseconds, plus its size at the least rate",
     MERVALOX_SETTING_FIELD(frameTimeout)},
    {"MERVALOX_FRAME_MIN_BYTES_PER_S", 1, std::uint64_t{1} << 40, R::kServer,
     "the least rate a message once begun must arrive at, in bytes a second",
     MERVALOX_SETTING_FIELD(frameMinBytesPerSecond)},
    {"MERVALOX_SERVER_BUDGET_BYTES", 1u << 20, std::uint64_t{1} << 40, R::kServer,
     "bytes of all the messages a server holds at once, beyond the first 64 KiB of each",
     MERVALOX_SETTING_FIELD(serverBudgetBytes)},
    {"MERVALOX_SERVER_BUDGET_WAIT_MS", 1, kDay, R::kServer,
     "how long a message beyond its first 64 KiB may wait for room in the budget, in milliseconds",
     MERVALOX_SETTING_FIELD(budgetWait)},
    {"MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS", 1, 100, R::kServer,
     "the share of the budget one client process may hold, in percent",
     MERVALOX_SETTING_FIELD(budgetPercentPerProcess)},
    {"MERVALOX_DRAIN_TIMEOUT_MS", 0, kDay, R::kServer,
     "how long a stopping server lets its calls in flight finish, in milliseconds",
     MERVALOX_SETTING_FIELD(drainTimeout)},
    {"MERVALOX_REPLY_TIMEOUT_MS", 1, kDay, R::kServer,
     "how long a client may take to take a reply before it is dropped, in milliseconds",
     MERVALOX_SETTING_FIELD(replyTimeout)},
    {"MERVALOX_THREAD_STACK_BYTES", 64u << 10, 256u << 20, R::kServer,
     "the address space each thread serving a channel reserves for its stack, in bytes",
     MERVALOX_SETTING_FIELD(threadStackBytes)},
    {"MERVALOX_FRAME_TRACE", 0, 1, R::kBoth, "1: one trace record per message sent or received",
     MERVALOX_SETTING_FIELD(frameTrace)},
};

#undef MERVALOX_SETTING_FIELD

}  // namespace

std::span<const SettingRow> SettingTable() { return kTable; }

Settings Settings::FromEnvironment() {
  Settings settings;
  for (const SettingRow& row : kTable)
    row.set(settings, Setting(row.name, row.low, row.high, row.get(settings)));
  return settings;
}

std::string SettingText(const char* name, std::chrono::milliseconds value) {
  return std::string(name) + "=" + std::to_string(value.count()) + " ms";
}

}  // namespace quorl::ipc::stream
