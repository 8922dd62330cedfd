// jdf-encoder-server: offers the JDF encoder service until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>

#include <pthread.h>
#include <signal.h>

#include "JdfEncoderServer.h"
#include "ServiceSocketPath.h"

namespace {

constexpr const char* kProgram = "jdf-encoder-server";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Offers the JDF encoder service to jdf-encode and other clients until interrupted (SIGINT or\n"
      "SIGTERM). The socket lives in $MERVALOX_RUNTIME_DIR, else $XDG_RUNTIME_DIR/mervalox, else\n"
      "/tmp/mervalox-<uid>.",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION);
  CLI11_PARSE(app, argc, argv);

  // Blocked before the runtime starts its threads, so they inherit the mask and the signals
  // wait for sigwait below instead of interrupting a call.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (const int error = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); error != 0) {
    std::cerr << kProgram << ": cannot block SIGINT and SIGTERM: " << std::strerror(error) << "\n";
    return 1;
  }
  // A client that goes away mid-reply must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string socket = mervalox::apps::ServiceSocketPath();
  auto server = std::make_shared<mervalox::apps::JdfEncoderServer>();
  if (!server->Offer()) {
    mervalox::apps::JdfEncoderServer::Withdraw();
    std::cerr
        << kProgram << ": cannot offer service MERVALOX at " << socket
        << ": another jdf-encoder-server may be serving it, or the directory is not usable (see the record "
           "above); stop the other server, or set MERVALOX_RUNTIME_DIR to a directory of your own\n";
    return 1;
  }
  std::cout << kProgram << " " << MERVALOX_VERSION << " listening on " << socket << std::endl;

  int received = 0;
  if (const int error = sigwait(&stopSignals, &received); error != 0) {
    std::cerr << kProgram << ": sigwait failed: " << std::strerror(error) << "\n";
  }
  mervalox::apps::JdfEncoderServer::Withdraw();
  return 0;
}
