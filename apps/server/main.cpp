// jdf-encoder-server: offers the JDF encoder service until SIGINT, SIGTERM or SIGHUP (on Windows:
// Ctrl-C, Ctrl-Break or the console closing).
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "ErrorLine.h"
#include "JdfEncoderServer.h"
#include "RecordsSetting.h"
#include "ServerProcess.h"
#include "ServiceNotify.h"
#include "ServiceSocketPath.h"
#include "StopSignal.h"
#include "mervalox/Version.h"

namespace {

using quorl::ipc::FailureKind;

// Exit statuses.
constexpr int kStopped = 0;
constexpr int kCannotServe = 1;
constexpr int kUsage = 2;

constexpr const char* kProgram = "jdf-encoder-server";

#if defined(_WIN32)
constexpr const char* kDescription =
    "Offers the JDF encoder service to jdf-encode and other clients until interrupted (Ctrl-C,\n"
    "Ctrl-Break or closing its console). The pipe is \\\\.\\pipe\\mervalox-<user SID>-MERVALOX, or\n"
    "$MERVALOX_PIPE_NAME.";
#else
constexpr const char* kDescription =
    "Offers the JDF encoder service to jdf-encode and other clients until interrupted (SIGINT,\n"
    "SIGTERM or SIGHUP). The socket lives in $MERVALOX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mervalox,\n"
    "else /tmp/mervalox-<uid>.";
#endif

#if defined(_WIN32)
// Windows lets any user create a pipe of any name first.
constexpr const char* kAnotherServer = "another server, perhaps another user's, already offers that pipe";
#else
constexpr const char* kAnotherServer = "another jdf-encoder-server already serves there";
#endif

constexpr const char* kSettings =
    "Settings read from the environment:\n"
#if defined(_WIN32)
    "  MERVALOX_PIPE_NAME        the pipe to serve (default \\\\.\\pipe\\mervalox-<user SID>-MERVALOX)\n"
#else
    "  MERVALOX_RUNTIME_DIR      directory of the socket (default $XDG_RUNTIME_DIR/mervalox, else\n"
    "                            /tmp/mervalox-<uid>); must be private to the user\n"
#endif
    "  MERVALOX_RECORDS          where records go: stderr, off, or a file to append to (unset: none\n"
    "                            unless --verbose)\n"
    "  MERVALOX_TRACE_LEVEL      traces up to this level: 1 sessions, 2 calls and connections\n"
    "The limits and tuning of the connections, each a whole number in digits within its range (see\n"
    "jdf-encoder-server(1)):\n"
    "  MERVALOX_MAX_CHANNELS     channels held open at once (default 16384; 1 to 1048576)\n"
    "  MERVALOX_MAX_CHANNELS_PER_PROCESS\n"
    "                            channels one client process may hold (default 256; 1 to 1048576)\n"
    "  MERVALOX_MAX_THREADS      threads running channels at once (default 1024; 1 to 65536)\n"
    "  MERVALOX_CHANNEL_IDLE_MS  ms a channel keeps its thread with no message (default 3000; 1 to\n"
    "                            86400000)\n"
    "  MERVALOX_MAX_FRAME_BYTES  largest message, in bytes (default 67108864; 64 to 1073741824)\n"
    "  MERVALOX_MAX_STUBS        objects one connection may hold (default 65536; 1 to 16777216)\n"
    "  MERVALOX_HANDSHAKE_TIMEOUT_MS\n"
    "                            ms for a client's hello (default 10000; 0 to 86400000, 0: no limit)\n"
    "  MERVALOX_REPLY_TIMEOUT_MS ms for a client to take a reply (default 10000; 1 to 86400000)\n"
    "  MERVALOX_FRAME_TRACE      1: a trace record per message (default 0; 0 to 1)\n"
    "  MERVALOX_FRAME_TIMEOUT_MS ms for a message once begun, plus its size at the rate below\n"
    "                            (default 10000; 1 to 86400000)\n"
    "  MERVALOX_FRAME_MIN_BYTES_PER_S\n"
    "                            bytes a second (default 1048576; 1 to 1099511627776)\n"
    "  MERVALOX_SERVER_BUDGET_BYTES\n"
    "                            bytes of all messages held at once, beyond 64 KiB each (default\n"
    "                            268435456; 1048576 to 1099511627776)\n"
    "  MERVALOX_SERVER_BUDGET_WAIT_MS\n"
    "                            ms a large message may wait for room (default 30000; 1 to 86400000)\n"
    "  MERVALOX_SERVER_BUDGET_PERCENT_PER_PROCESS\n"
    "                            share of the budget one process may hold (default 50; 1 to 100)\n"
    "  MERVALOX_DRAIN_TIMEOUT_MS ms for the calls in flight to finish on a stop (default 5000; 0 to\n"
    "                            86400000)\n"
    "  MERVALOX_THREAD_STACK_BYTES\n"
    "                            stack reserved per channel's thread (default 1048576; 65536 to\n"
    "                            268435456)\n"
    "It prints one line when it listens and one when it stops, or one line that says why it cannot\n"
    "serve. The records (a refused or dropped client with its reason, a bad setting, the traces) go\n"
    "to standard error only with --verbose, or where MERVALOX_RECORDS says.\n"
    "Exit status: 0 stopped by "
#if defined(_WIN32)
    "Ctrl-C, Ctrl-Break or its console closing"
#else
    "SIGINT, SIGTERM or SIGHUP"
#endif
    "; 1 it could not serve; 2 a usage error.";

void Say(const std::string& text) { mervalox::apps::WriteErrorLine(kProgram, text); }

// The one line for a failed offer: the cause and what to do, from what the runtime found.
std::string CannotServe(const quorl::ipc::Failure& failure, const std::string& socket) {
  if (failure.kind == FailureKind::kAlreadyServed)
    return "cannot serve at " + socket + ": " + kAnotherServer + " (stop it first, or " +
           mervalox::apps::ServiceLocationHint() + ")";
  // The runtime may lead its reason with the service it was offering, which this line names already.
  std::string reason = failure.reason;
  const std::string service = "cannot serve MERVALOX: ";
  if (reason.rfind(service, 0) == 0) reason.erase(0, service.size());
  return "cannot serve at " + socket + ": " + reason;
}

}  // namespace

int main(int argc, char** argv) {
  mervalox::apps::PrepareServerProcess();
  CLI::App app{kDescription, kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION_STRING);
  app.footer(kSettings);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose,
               "Write the records (refused and dropped clients, bad settings, traces) to standard error");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& done) {
    return app.exit(done) == 0 ? kStopped : kUsage;
  } catch (const CLI::ParseError& error) {
    Say(std::string(error.what()) + " (see " + kProgram + " --help)");
    return kUsage;
  }

  // Quiet unless asked: a failure is the one line below, not the runtime's record of it besides.
  mervalox::apps::ChooseRecords(verbose);

  // Before the runtime starts its threads.
  mervalox::apps::StopSignal stop;
  if (!stop.Error().empty()) {
    Say(stop.Error());
    return kCannotServe;
  }
#if !defined(_WIN32)
  // A client that goes away mid-reply must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  const std::string socket = mervalox::apps::ServiceSocketPath();
  auto status = std::make_shared<mervalox::apps::ServiceStatus>(socket);
  auto server = std::make_shared<mervalox::apps::JdfEncoderServer>(status);
  if (const quorl::ipc::Failure failure = server->Offer(); failure.kind != FailureKind::kNone) {
    Say(CannotServe(failure, socket));
    return kCannotServe;
  }
  std::cout << kProgram << " " << MERVALOX_VERSION_STRING << " listening on " << socket << std::endl;
  // A service manager waiting for the server (systemd's Type=notify) may start its clients now.
  if (const std::string error = mervalox::apps::NotifyServiceManager("READY=1"); !error.empty())
    Say("cannot tell the service manager it is ready: " + error);
  status->StartTelling();

  const std::string cause = stop.Wait();
  status->StopTelling();
  mervalox::apps::NotifyServiceManager("STOPPING=1");
  mervalox::apps::JdfEncoderServer::Withdraw();
  std::cout << kProgram << " stopped" << (cause.empty() ? "" : " on " + cause) << std::endl;
  return kStopped;
}
