// The transport made of the stream core and the platform's half.
#include "StreamTransport.h"

#include "../RuntimeRecords.h"
#include "ClientConnection.h"
#include "StreamServer.h"

namespace quorl::ipc::stream {
namespace {

constexpr const char* kSource = "runtime/stream/StreamTransport";

class StreamTransport final : public Transport {
 public:
  StreamTransport() : settings_(Settings::FromEnvironment()) {}

  std::unique_ptr<Service> Listen(ServiceRegistration registration) override {
    SetLastFailure({});
    std::shared_ptr<StreamServer> server = StreamServer::Start(std::move(registration), settings_);
    if (!server) return nullptr;
    return std::make_unique<StreamService>(std::move(server));
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& serviceName,
                                             const std::vector<std::string>& moduleList) override {
    SetLastFailure({});
    Failure failure;
    std::shared_ptr<ClientConnection> connection =
        ClientConnection::Open(serviceName, moduleList, settings_, failure);
    if (connection) return connection;
    RuntimeRecord(kev_warning, kSource, __LINE__, "quorl::ipc::stream::StreamTransport::Connect",
                  "cannot connect to service " + serviceName + ": " + failure.reason);
    SetLastFailure(std::move(failure));
    return nullptr;
  }

 private:
  const Settings settings_;
};

}  // namespace

std::shared_ptr<Transport> MakeStreamTransport() { return std::make_shared<StreamTransport>(); }

}  // namespace quorl::ipc::stream
