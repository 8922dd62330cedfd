#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/Export.h"

namespace quorl::ipc {

class Connector;

// What a server hands the transport when it offers a service.
struct ServiceRegistration {
  std::string serviceName;
  std::string interfaceName;
  std::string protocolChecksum;
  std::vector<std::string> moduleList;
  RootStubFactory rootStubFactory;
  // Told about accepted and ended connections; may be empty.
  std::weak_ptr<Connector> connector;
};

// A service being offered; destroying it or calling `Stop` withdraws it.
class QUORL_IPC_API Service {
 public:
  virtual ~Service();
  // Stops accepting and closes every connection of the service. The socket transports first let
  // the requests in flight answer within MERVALOX_DRAIN_TIMEOUT_MS, and return by then and a
  // little more even while an implementation has not returned (its thread finishes on its own,
  // with everything it uses kept alive). Safe to call more than once, and from one of the
  // service's own requests.
  virtual void Stop() = 0;
};

// The seam between the connector and what carries the bytes: Unix-domain sockets on POSIX
// systems, named pipes on Windows, or calls within one process.
class QUORL_IPC_API Transport {
 public:
  virtual ~Transport();

  // Starts offering `registration.serviceName`. Returns an empty pointer, after a record that
  // says why, when it cannot.
  virtual std::unique_ptr<Service> Listen(ServiceRegistration registration) = 0;

  // Opens a connection to `serviceName`. Returns an empty pointer, after a record that says
  // why, when no server offers it or the server refuses the connection.
  virtual std::shared_ptr<ConnectionHandler> Connect(const std::string& serviceName,
                                                     const std::vector<std::string>& moduleList) = 0;
};

// Why the calling thread's last Listen or Connect failed, for a program to tell its user in one
// line; set beside the record the transport writes, cleared when a Listen or Connect starts.
enum class FailureKind {
  kNone,
  kNoServer,
  kNotAnswering,
  kRefused,
  kLost,
  kTimedOut,
  kWrongOwner,
  kAlreadyServed,
  kUnusableDirectory,
  kOther
};
struct Failure {
  FailureKind kind = FailureKind::kNone;
  std::string reason;
};
QUORL_IPC_API void SetLastFailure(Failure failure);
QUORL_IPC_API Failure LastFailure();

// The transport every connector uses from now on; an empty pointer restores the default
// (Unix-domain sockets on POSIX systems, named pipes on Windows).
QUORL_IPC_API void SetTransport(std::shared_ptr<Transport> transport);
QUORL_IPC_API std::shared_ptr<Transport> CurrentTransport();

// Services and connections within this process, over loopback connection pairs.
QUORL_IPC_API std::shared_ptr<Transport> MakeInProcessTransport();

}  // namespace quorl::ipc
