// jdf-encoder-server: offers the JDF encoder service until SIGINT or SIGTERM (on Windows: Ctrl-C,
// Ctrl-Break or the console closing).
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <memory>

#include "JdfEncoderServer.h"
#include "ServiceSocketPath.h"
#include "StopSignal.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION);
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
  if (!server->Offer()) {
    mervalox::apps::JdfEncoderServer::Withdraw();
    std::cerr
        << kProgram << ": cannot offer service MERVALOX at " << socket
        << ": another jdf-encoder-server may be serving it, or the directory is not usable (see the record "
           "above); stop the other server, or "
        << mervalox::apps::ServiceLocationHint() << "\n";
    return 1;
  }
  std::cout << kProgram << " " << MERVALOX_VERSION << " listening on " << socket << std::endl;

  stop.Wait();
  mervalox::apps::JdfEncoderServer::Withdraw();
  return 0;
}
