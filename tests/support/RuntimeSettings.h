#pragma once

#include <cstdlib>
#include <string>

namespace mervalox::testing {

// The settings of the runtime and the library that tests set, as the README lists them: all but
// where the runtime lives and where the records go.
inline constexpr const char* kRuntimeSettings[] = {
    "MERVALOX_MAX_FRAME_BYTES",          "MERVALOX_MAX_CHANNELS",
    "MERVALOX_CHANNELS_PER_CONNECTION",  "MERVALOX_MAX_STUBS",
    "MERVALOX_CALL_TIMEOUT_MS",          "MERVALOX_HANDSHAKE_TIMEOUT_MS",
    "MERVALOX_FRAME_TIMEOUT_MS",         "MERVALOX_FRAME_MIN_BYTES_PER_S",
    "MERVALOX_SERVER_BUDGET_BYTES",      "MERVALOX_DRAIN_TIMEOUT_MS",
    "MERVALOX_REPLY_TIMEOUT_MS",         "MERVALOX_FRAME_TRACE",
    "MERVALOX_MAX_CHANNELS_PER_PROCESS", "MERVALOX_MAX_THREADS",
    "MERVALOX_CHANNEL_IDLE_MS",          "MERVALOX_THREAD_STACK_BYTES",
    "MERVALOX_SERVER_BUDGET_WAIT_MS",    "MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS",
};

// Points the runtime of this process, and of the servers it starts, at `directory` with every
// other setting unset, so that a test sees the defaults unless it sets one. Call it before
// making the transport, which reads them then.
inline void UseRuntimeDirectoryWithDefaults(const std::string& directory) {
  setenv("MERVALOX_RUNTIME_DIR", directory.c_str(), 1);
  for (const char* name : kRuntimeSettings) unsetenv(name);
}

}  // namespace mervalox::testing
