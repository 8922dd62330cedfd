// Transport and Service: the seam between the connector and what carries the bytes.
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
  std::string serviceName;       // where clients find it
  std::string interfaceName;     // of its root object, for records
  std::string protocolChecksum;  // the protocol identity clients must share
  std::vector<std::string> moduleList;
  // Makes the stub of object 0 on a connection: at most once per connection, on the thread that
  // serves its first request to object 0.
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
  kNone,               // the last call did not fail
  kNoServer,           // nothing offers the service
  kNotAnswering,       // something is there, and does not answer
  kRefused,            // the server said no, with its reason
  kLost,               // the connection ended while it was set up
  kTimedOut,           // the set-up did not finish by its deadline
  kWrongOwner,         // the other end is another user's
  kAlreadyServed,      // a live server already offers the service
  kUnusableDirectory,  // where services live is missing or not private
  kOther
};
// A kind a program can act on and the one line that says it.
struct Failure {
  FailureKind kind = FailureKind::kNone;
  std::string reason;
};
// For transports: `failure` becomes the calling thread's last; its reason is cut at 2048 bytes.
QUORL_IPC_API void SetLastFailure(Failure failure);
// The calling thread's last failure; kNone when its last Listen or Connect succeeded.
QUORL_IPC_API Failure LastFailure();

// The transport every connector uses from now on; an empty pointer restores the default
// (Unix-domain sockets on POSIX systems, named pipes on Windows). Connections already open keep
// the transport they were made by. Safe to call from any thread.
QUORL_IPC_API void SetTransport(std::shared_ptr<Transport> transport);
// The transport in use, the default made on first use; never empty.
QUORL_IPC_API std::shared_ptr<Transport> CurrentTransport();

// Services and connections within this process, over loopback connection pairs: a call runs
// on the caller's thread. Each call makes a transport of its own, with services of its own.
QUORL_IPC_API std::shared_ptr<Transport> MakeInProcessTransport();

}  // namespace quorl::ipc
