// Serves the encoder interfaces and calls them through the service, in one process, using
// nothing but the installed headers and libraries.
#include <iostream>
#include <memory>
#include <string>

#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/ToString.h"

using namespace quorl::iface::mervalox;

struct EchoSession : IJdfEncoderSession {
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    output = input + " x" + ToString(settings.copies);
    return true;
  }
};

struct Server : IJdfEncoderServer {
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string&) override {
    return std::make_shared<EchoSession>();
  }
  static void Offer(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
  static void Withdraw() { UnregisterServer(); }
};

int main() {
  Server::Offer(std::make_shared<Server>());
  int status = 1;
  if (auto server = IJdfEncoderServer::Connect()) {
    if (auto session = server->registerEncoderClient("consumer")) {
      TicketSettings settings;
      settings.copies = 3;
      std::string output;
      if (session->encodeTicket("report.pdf", settings, output)) {
        std::cout << output << "\n";
        status = output == "report.pdf x3" ? 0 : 1;
      }
    }
  }
  Server::Withdraw();
  return status;
}
