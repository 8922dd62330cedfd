// Connector: a service registered, and connections opened, through the current transport.
#include "quorl/ipc/Connector.h"

#include <mutex>

#include "quorl/ipc/Transport.h"

namespace quorl::ipc {

struct Connector::State {
  std::mutex mutex;
  std::string protocolChecksum;
  std::unique_ptr<Service> service;
};

Connector::Connector() : state_(std::make_unique<State>()) {}

Connector::~Connector() { UnregisterServerImpl(); }

void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard lock(state_->mutex);
  state_->protocolChecksum = checksum;
}

void Connector::RegisterServerImpl(const std::string& serviceName, bool /*flag*/,
                                   const std::string& interfaceName, void* /*object*/,
                                   RootStubFactory rootStubFactory, std::vector<std::string> moduleList) {
  SetLastFailure({});
  // A second registration replaces the first: the old service must let go of its name first. It
  // is stopped outside the lock, since stopping waits for its requests, and a request may
  // unregister the server, which takes the lock.
  std::unique_ptr<Service> old;
  std::string checksum;
  {
    std::lock_guard lock(state_->mutex);
    old = std::move(state_->service);
    checksum = state_->protocolChecksum;
  }
  if (old) old->Stop();
  old.reset();
  ServiceRegistration registration{
      serviceName,     interfaceName, std::move(checksum), std::move(moduleList), std::move(rootStubFactory),
      weak_from_this()};
  std::unique_ptr<Service> service = CurrentTransport()->Listen(std::move(registration));
  // A transport that failed without saying why still leaves a failure to find.
  if (!service && LastFailure().kind == FailureKind::kNone)
    SetLastFailure({FailureKind::kOther, "the transport could not offer service " + serviceName});
  std::unique_ptr<Service> displaced;  // a registration made meanwhile on another thread
  {
    std::lock_guard lock(state_->mutex);
    displaced = std::move(state_->service);
    state_->service = std::move(service);
  }
  if (displaced) displaced->Stop();
}

void Connector::UnregisterServerImpl() {
  std::unique_ptr<Service> service;
  {
    std::lock_guard lock(state_->mutex);
    service = std::move(state_->service);
  }
  if (service) service->Stop();
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName,
                                                          const std::string& /*text*/,
                                                          std::vector<std::string> moduleList) {
  SetLastFailure({});
  std::shared_ptr<ConnectionHandler> handler = CurrentTransport()->Connect(serviceName, moduleList);
  if (!handler && LastFailure().kind == FailureKind::kNone)
    SetLastFailure({FailureKind::kOther, "the transport could not connect to service " + serviceName});
  return handler;
}

}  // namespace quorl::ipc
