// jdf-encode: asks the running encoder service for the JDF job ticket of a document.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "ServiceSocketPath.h"
#include "TicketOptions.h"
#include "mervalox/IJdfEncoderServer.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;

// Exit statuses a script can tell apart.
constexpr int kEncoded = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr int kNoService = 3;

constexpr const char* kProgram = "jdf-encode";

int NoService() {
  const std::string socket = mervalox::apps::ServiceSocketPath();
#if defined(_WIN32)
  // A pipe exists only while a server has it open.
  const bool there = false;
  const char* nothing = "no server offers pipe ";
#else
  struct stat status {};
  const bool there = ::stat(socket.c_str(), &status) == 0;
  const char* nothing = "no socket at ";
#endif
  std::cerr << kProgram
            << ": cannot connect to service MERVALOX: " << (there ? "no server answers at " : nothing)
            << socket << " (is jdf-encoder-server running?)\n";
  return kNoService;
}

int LostService() {
  std::cerr << kProgram << ": lost the connection to service MERVALOX at "
            << mervalox::apps::ServiceSocketPath() << " (did jdf-encoder-server stop?)\n";
  return kNoService;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes the JDF job ticket for a document, made by the running jdf-encoder-server from the\n"
      "settings given as options or in a JSON ticket file (options override the file).",
      kProgram};
  app.set_version_flag("--version", std::string(kProgram) + " " + MERVALOX_VERSION);
  std::string documentUrl;
  std::string ticketFile;
  std::string outputFile;
  std::string clientName = kProgram;
  app.add_option("DOCUMENT-URL", documentUrl, "The document the ticket prints")->required();
  app.add_option("--ticket", ticketFile, "JSON file of ticket settings (see examples/)")
      ->check(CLI::ExistingFile);
  app.add_option("-o,--output", outputFile, "Write the ticket to this file instead of standard output");
  app.add_option("--client-name", clientName, "Name this client gives the service");
  const mervalox::apps::TicketOptions ticketOptions(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kEncoded : kUsage;
  }

  quorl::iface::pallondra::TicketSettings settings;
  try {
    if (!ticketFile.empty()) mervalox::apps::ReadTicketFile(ticketFile, settings);
  } catch (const mervalox::apps::TicketFileError& error) {
    std::cerr << kProgram << ": " << error.what() << "\n";
    return kUsage;
  }
  ticketOptions.Apply(settings);

  std::string ticket;
  try {
    std::shared_ptr<IJdfEncoderServer> server = IJdfEncoderServer::Connect();
    if (!server) return NoService();
    std::shared_ptr<IJdfEncoderSession> session = server->registerEncoderClient(clientName);
    if (!session) return LostService();

    if (!session->encodeTicket(documentUrl, settings, ticket)) {
      // A lost connection leaves the text empty; a refusal always says why.
      if (ticket.empty()) return LostService();
      std::cerr << kProgram << ": the service refused the ticket: " << ticket << "\n";
      return kRefused;
    }
  } catch (const std::exception& error) {
    // A reply too short for its fields, or settings too large to send.
    std::cerr << kProgram << ": the call to service MERVALOX at " << mervalox::apps::ServiceSocketPath()
              << " failed: " << error.what()
              << " (are jdf-encode and jdf-encoder-server the same version?)\n";
    return kNoService;
  }

  if (outputFile.empty()) {
    std::cout << ticket << std::flush;
    if (!std::cout) {
      std::cerr << kProgram << ": cannot write to standard output\n";
      return kUsage;
    }
    return kEncoded;
  }
  std::ofstream out(outputFile, std::ios::binary | std::ios::trunc);
  out << ticket;
  out.close();
  if (!out) {
    std::cerr << kProgram << ": cannot write " << outputFile << "\n";
    std::remove(outputFile.c_str());
    return kUsage;
  }
  return kEncoded;
}
