#pragma once

#include <string>

namespace mervalox::apps {

// The user's request that a program stop: SIGINT, SIGTERM or SIGHUP on POSIX systems; Ctrl-C,
// Ctrl-Break, the console window closing, the user logging off or the machine shutting down on
// Windows. Make one on the main thread before any other thread starts (on POSIX systems the
// threads then leave the signals to it), and only one per process.
class StopSignal {
 public:
  StopSignal();
  // On Windows, lets a console-close handler that waits for the program to finish return:
  // Windows ends the process as soon as it does.
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Empty when the stop requests are caught; otherwise why they cannot be, for a message.
  const std::string& Error() const { return error_; }

  // Blocks until a stop is asked for, and names what asked ("SIGTERM", "Ctrl-C", ...). Call only
  // when Error() is empty.
  std::string Wait();

 private:
  std::string error_;
};

}  // namespace mervalox::apps
