#include "StopSignal.h"

#if defined(_WIN32)
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#else
#include <cstring>

#include <pthread.h>
#include <signal.h>
#endif

namespace mervalox::apps {

#if defined(_WIN32)
namespace {

// After a close, logoff or shutdown event Windows ends the process when the handler returns,
// and in any case after about 5 s; the handler gives the program that long to withdraw.
constexpr auto kCloseGrace = std::chrono::seconds(5);

struct StopState {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  bool finished = false;
  const char* cause = "";
};

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl-C";
    case CTRL_BREAK_EVENT:
      return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    case CTRL_LOGOFF_EVENT:
      return "the user logging off";
    default:
      return "the system shutting down";
  }
}

StopState& State() {
  static StopState state;
  return state;
}

// Runs on a thread Windows starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!ending && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  StopState& state = State();
  std::unique_lock lock(state.mutex);
  if (!state.requested) state.cause = EventName(event);
  state.requested = true;
  state.changed.notify_all();
  if (ending) state.changed.wait_for(lock, kCloseGrace, [&] { return state.finished; });
  return TRUE;
}

}  // namespace

StopSignal::StopSignal() {
  if (SetConsoleCtrlHandler(OnConsoleEvent, TRUE) == 0)
    error_ = "cannot watch for Ctrl-C and the console closing: " +
             std::system_category().message(static_cast<int>(GetLastError()));
}

StopSignal::~StopSignal() {
  StopState& state = State();
  std::lock_guard lock(state.mutex);
  state.finished = true;
  state.changed.notify_all();
}

std::string StopSignal::Wait() {
  StopState& state = State();
  std::unique_lock lock(state.mutex);
  state.changed.wait(lock, [&] { return state.requested; });
  return state.cause;
}

#else
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The terminal the server runs in closing.
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

// Blocked before the runtime starts its threads, so they inherit the mask and the signals wait
// for sigwait instead of interrupting a call.
StopSignal::StopSignal() {
  const sigset_t signals = StopSignals();
  if (const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
    error_ = std::string("cannot block SIGINT, SIGTERM and SIGHUP: ") + std::strerror(error);
}

StopSignal::~StopSignal() = default;

std::string StopSignal::Wait() {
  const sigset_t signals = StopSignals();
  int received = 0;
  // sigwait fails only for a bad set; then there is nothing to wait for.
  if (sigwait(&signals, &received) != 0) return "";
  switch (received) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}
#endif

}  // namespace mervalox::apps
