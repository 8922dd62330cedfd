// Connector: the runtime's front door (the notifications it can be told of are in Receiver.h and
// ServerListener.h, which this includes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/Export.h"
#include "quorl/ipc/Receiver.h"
#include "quorl/ipc/ServerListener.h"

namespace quorl::ipc {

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
