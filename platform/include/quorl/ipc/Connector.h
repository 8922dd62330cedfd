// Connector: the runtime's front door, and the notifications it can be told of.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/Export.h"

namespace quorl::ipc {

// Notifications about connections, for a connector that wants them; called on the transport's
// threads, possibly several at once. The defaults do nothing.
class QUORL_IPC_API IReceiver {
 public:
  virtual ~IReceiver();
  // A line about a call, when the runtime traces calls.
  virtual void LogCall(const std::string& text);
  // A message the runtime could not route to a stub; returns its reply, or an empty pointer.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                              std::shared_ptr<ConnectionHandler> handler);
  // `handler`'s connection has ended.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler);
};

class QUORL_IPC_API IServerListener {
 public:
  virtual ~IServerListener();
  // A client connection was accepted and checked.
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> handler);
  // The service stopped accepting connections.
  virtual void Disconnected();
};

class Transport;

// The runtime's front door: offers one service, or opens connections to one. Always owned by a
// shared pointer. Registration and connection are safe to call from any thread.
class QUORL_IPC_API Connector : public IReceiver,
                                public IServerListener,
                                public std::enable_shared_from_this<Connector> {
 public:
  Connector();
  ~Connector() override;

  // The protocol identity that peers must share; checked when a connection is set up.
  void SetProtocolChecksum(const std::string& checksum);

  // Offers `serviceName`. Requests to object 0 on each accepted connection are answered by a
  // stub from `rootStubFactory`; `moduleList` names the modules whose ids connections assign.
  // `object` is the served object's address, kept for the runtime's bookkeeping only.
  // A failure (say, the service is already offered by a live server) is written as a record
  // and leaves the service unregistered.
  void RegisterServerImpl(const std::string& serviceName, bool flag, const std::string& interfaceName,
                          void* object, RootStubFactory rootStubFactory, std::vector<std::string> moduleList);

  // Stops offering the service: no new connections, every connection closed. Safe to call when
  // nothing is registered.
  void UnregisterServerImpl();

  // Opens a connection to `serviceName`. Returns an empty pointer, after a record that says why,
  // when there is no such service or the server refuses the connection.
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName, const std::string& text,
                                                 std::vector<std::string> moduleList);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorl::ipc
