#include "mervaloxConnector.h"

#include "JdfEncoderServerStub.h"
#include "Protocol.h"
#include "Report.h"
#include "ValueCodec.h"
#include "mervalox/JdfEncoderServerMarshaller.h"

namespace quorl::iface::mervalox {

// One translation unit, so they are made in this order and destroyed in the reverse one: the
// versions outlive the connector, whose destructor stops a service that may still answer a
// CONNECT with ServerVersion.
const std::string ClientVersion = "1.0.0";
const std::string ServerVersion = "1.0.0";
std::shared_ptr<IJdfEncoderServerConnector> TheConnector = std::make_shared<IJdfEncoderServerConnector>();

std::vector<std::string> ModuleList() { return {kModuleName, "pallondra", "sorvintel", "gastrovel"}; }

std::shared_ptr<IJdfEncoderServer> IJdfEncoderServerConnector::Connect(const std::string& text) {
  const HandlerPtr handler = ConnectImpl(ComponentName, text, ModuleList());
  if (!handler) {
    ReportFatal(kSourceFile, __LINE__, kConnectFunction, kNoConnectionText);
    return nullptr;
  }

  const StreamPtr request = handler->Allocate(kRequestHeaderSize);
  WriteRequestHeader(request, kRootObjectId, 0, MethodId::kConnect, handler);
  const StreamPtr reply = handler->Send(request, true);
  if (!reply) {
    ReportFatal(kSourceFile, __LINE__, kConnectFunction, kConnectionLostText);
    return nullptr;
  }
  std::shared_ptr<IJdfEncoderServer> server = JdfEncoderServerMarshaller::Decode(reply, handler);
  const std::string serverVersion = ValueCodec<std::string>::Decode(reply, handler);
  handler->Free(reply);

  if (serverVersion != ClientVersion) {
    const std::string mismatch = kVersionMismatchPrefix + serverVersion + kVersionMismatchSeparator +
                                 ClientVersion + kVersionMismatchSuffix;
    ReportFatal(kSourceFile, __LINE__, kConnectFunction, mismatch.c_str());
  }
  return server;
}

void IJdfEncoderServerConnector::RegisterServer(std::shared_ptr<IJdfEncoderServer> server, bool flag) {
  void* const address = server.get();
  {
    std::lock_guard lock(registeredServerMutex);
    registeredServer.swap(server);
  }
  server.reset();  // the previous server, released outside the lock

  SetProtocolChecksum(ProtocolChecksum);
  // The factory holds the connector, not the server: a root stub serves whichever server is
  // registered when it is made. A weak hold, so a late call after unload finds no connector
  // and makes a stub that serves nothing rather than touching freed memory.
  std::weak_ptr<IJdfEncoderServerConnector> connector =
      std::static_pointer_cast<IJdfEncoderServerConnector>(shared_from_this());
  ipc::RootStubFactory factory =
      [connector](std::uint32_t objectId,
                  std::shared_ptr<ipc::ConnectionHandler> handler) -> std::shared_ptr<ipc::IStub> {
    const auto self = connector.lock();
    return std::make_shared<JdfEncoderServerStub>(self ? self->RegisteredServer() : nullptr,
                                                  static_cast<std::int32_t>(objectId), std::move(handler));
  };
  RegisterServerImpl(ComponentName, flag, JdfEncoderServerStub::kInterfaceName, address, std::move(factory),
                     ModuleList());
}

void IJdfEncoderServerConnector::UnregisterServer() { UnregisterServerImpl(); }

std::shared_ptr<IJdfEncoderServer> IJdfEncoderServerConnector::RegisteredServer() const {
  std::lock_guard lock(registeredServerMutex);
  return registeredServer;
}

std::shared_ptr<IJdfEncoderServer> IJdfEncoderServer::Connect() {
  ReportTrace(IJdfEncoderServerConnector::kSourceFile, __LINE__, kConnectEntryFunction);
  return TheConnector->Connect();
}

void IJdfEncoderServer::RegisterServer(std::shared_ptr<IJdfEncoderServer> server) {
  TheConnector->RegisterServer(std::move(server), false);
}

void IJdfEncoderServer::UnregisterServer() {
  ReportTrace(IJdfEncoderServerConnector::kSourceFile, __LINE__, kUnregisterServerEntryFunction);
  TheConnector->UnregisterServer();
}

}  // namespace quorl::iface::mervalox
