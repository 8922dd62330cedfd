// jdf-encoder-server: offers the JDF encoder service until SIGINT or SIGTERM (on Windows: Ctrl-C,
// Ctrl-Break or the console closing).
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <memory>

#include "JdfEncoderServer.h"
#include "ServiceSocketPath.h"
#include "StopSignal.h"
#include "mervalox/Version.h"

namespace {

using quorl::ipc::FailureKind;

constexpr const char* kProgram = "jdf-encoder-server";

#if defined(_WIN32)
constexpr const char* kDescription =
    "Offers the JDF encoder service to jdf-encode and other clients until interrupted (Ctrl-C,\n"
    "Ctrl-Break or closing its console). The pipe is \\\\.\\pipe\\mervalox-<user SID>-MERVALOX, or\n"
    "$MERVALOX_PIPE_NAME.";
#else
constexpr const char* kDescription =
    "Offers the JDF encoder service to jdf-encode and other clients until interrupted (SIGINT or\n"
    "SIGTERM). The socket lives in $MERVALOX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mervalox, else\n"
    "/tmp/mervalox-<uid>.";
#endif

constexpr const char* kSettings =
    "Settings read from the environment:\n"
#if defined(_WIN32)
    "  MERVALOX_PIPE_NAME        the pipe to serve (default \\\\.\\pipe\\mervalox-<user SID>-MERVALOX)\n"
#else
    "  MERVALOX_RUNTIME_DIR      directory of the socket (default $XDG_RUNTIME_DIR/mervalox, else\n"
    "                            /tmp/mervalox-<uid>); must be private to the user\n"
#endif
    "  MERVALOX_RECORDS          where records go: stderr (default), off, or a file to append to\n"
    "  MERVALOX_TRACE_LEVEL      traces up to this level: 1 sessions, 2 calls and connections\n"
    "  MERVALOX_MAX_CHANNELS, MERVALOX_MAX_FRAME_BYTES, MERVALOX_MAX_STUBS,\n"
    "  MERVALOX_HANDSHAKE_TIMEOUT_MS, MERVALOX_REPLY_TIMEOUT_MS, MERVALOX_FRAME_TIMEOUT_MS,\n"
    "  MERVALOX_FRAME_MIN_BYTES_PER_S, MERVALOX_SERVER_BUDGET_BYTES, MERVALOX_DRAIN_TIMEOUT_MS,\n"
    "  MERVALOX_FRAME_TRACE\n"
    "                            limits and tuning of the connections; see jdf-encoder-server(1)\n"
    "It prints one line when it listens and one when it stops; a refused or dropped client is a\n"
    "record with its reason. Exit status: 0 stopped by "
#if defined(_WIN32)
    "Ctrl-C, Ctrl-Break or its console closing"
#else
    "SIGINT or SIGTERM"
#endif
    "; 1 it could not serve.";

// What to do about a failed offer, after the runtime's reason.
std::string Advice(FailureKind kind) {
  switch (kind) {
    case FailureKind::kAlreadyServed:
      return " (stop the other jdf-encoder-server first, or " + mervalox::apps::ServiceLocationHint() + ")";
    default:
      return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION_STRING);
  app.footer(kSettings);
  CLI11_PARSE(app, argc, argv);

  // Before the runtime starts its threads.
  mervalox::apps::StopSignal stop;
  if (!stop.Error().empty()) {
    std::cerr << kProgram << ": " << stop.Error() << "\n";
    return 1;
  }
#if !defined(_WIN32)
  // A client that goes away mid-reply must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  const std::string socket = mervalox::apps::ServiceSocketPath();
  auto server = std::make_shared<mervalox::apps::JdfEncoderServer>();
  if (const quorl::ipc::Failure failure = server->Offer(); failure.kind != FailureKind::kNone) {
    std::cerr << kProgram << ": cannot offer service MERVALOX at " << socket << ": " << failure.reason
              << Advice(failure.kind) << "\n";
    return 1;
  }
  std::cout << kProgram << " " << MERVALOX_VERSION_STRING << " listening on " << socket << std::endl;

  const std::string cause = stop.Wait();
  mervalox::apps::JdfEncoderServer::Withdraw();
  std::cout << kProgram << " stopped" << (cause.empty() ? "" : " on " + cause) << std::endl;
  return 0;
}
