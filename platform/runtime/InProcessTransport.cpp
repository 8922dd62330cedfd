// The in-process transport: services and connections within one process, over loopback pairs.
#include <map>
#include <mutex>
#include <vector>

#include "RuntimeRecords.h"
#include "quorl/ipc/Connector.h"
#include "quorl/ipc/LoopbackConnection.h"
#include "quorl/ipc/Transport.h"

namespace quorl::ipc {
namespace {

constexpr const char* kSource = "runtime/InProcessTransport";

// The services offered in this process, by name; each keeps the connections made to it so that
// withdrawing it closes them.
class InProcessTransport final : public Transport, public std::enable_shared_from_this<InProcessTransport> {
 public:
  struct Offer {
    ServiceRegistration registration;
    std::vector<LoopbackPair> pairs;
  };

  std::unique_ptr<Service> Listen(ServiceRegistration registration) override;
  std::shared_ptr<ConnectionHandler> Connect(const std::string& serviceName,
                                             const std::vector<std::string>& moduleList) override;
  void Withdraw(const std::string& serviceName, const Offer* offer);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Offer>> offers_;
};

class InProcessService final : public Service {
 public:
  InProcessService(std::shared_ptr<InProcessTransport> transport, std::string name,
                   const InProcessTransport::Offer* offer)
      : transport_(std::move(transport)), name_(std::move(name)), offer_(offer) {}
  ~InProcessService() override { Stop(); }

  void Stop() override {
    if (transport_) transport_->Withdraw(name_, offer_);
    transport_.reset();
  }

 private:
  std::shared_ptr<InProcessTransport> transport_;
  std::string name_;
  const InProcessTransport::Offer* offer_;
};

std::unique_ptr<Service> InProcessTransport::Listen(ServiceRegistration registration) {
  std::lock_guard lock(mutex_);
  const std::string name = registration.serviceName;
  if (offers_.count(name) != 0) {
    const std::string why = "service " + name + " is already offered in this process";
    SetLastFailure({FailureKind::kAlreadyServed, why});
    RuntimeFault(kSource, __LINE__, "quorl::ipc::InProcessTransport::Listen", why);
    return nullptr;
  }
  auto offer = std::make_shared<Offer>(Offer{std::move(registration), {}});
  offers_.emplace(name, offer);
  return std::make_unique<InProcessService>(shared_from_this(), name, offer.get());
}

std::shared_ptr<ConnectionHandler> InProcessTransport::Connect(const std::string& serviceName,
                                                               const std::vector<std::string>& moduleList) {
  LoopbackPair pair;
  std::shared_ptr<Connector> connector;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(serviceName);
    if (it == offers_.end()) {
      const std::string why = "no server in this process offers it";
      SetLastFailure({FailureKind::kNoServer, why});
      RuntimeFault(kSource, __LINE__, "quorl::ipc::InProcessTransport::Connect",
                   "cannot connect to service " + serviceName + ": " + why);
      return nullptr;
    }
    Offer& offer = *it->second;
    if (offer.registration.moduleList != moduleList) {
      const std::string why = "its module list differs from the client's";
      SetLastFailure({FailureKind::kRefused, why});
      RuntimeFault(kSource, __LINE__, "quorl::ipc::InProcessTransport::Connect",
                   "cannot connect to service " + serviceName + ": " + why);
      return nullptr;
    }
    pair = MakeLoopbackPair(moduleList, offer.registration.rootStubFactory);
    // Forget pairs whose client has gone; their server ends have dropped their stubs already.
    std::erase_if(offer.pairs, [](const LoopbackPair& p) { return p.client.use_count() == 1; });
    offer.pairs.push_back(pair);
    connector = offer.registration.connector.lock();
  }
  if (connector) connector->ClientConnected(pair.server);
  return pair.client;
}

void InProcessTransport::Withdraw(const std::string& serviceName, const Offer* offer) {
  std::shared_ptr<Offer> withdrawn;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(serviceName);
    if (it == offers_.end() || it->second.get() != offer) return;
    withdrawn = std::move(it->second);
    offers_.erase(it);
  }
  for (const LoopbackPair& pair : withdrawn->pairs) Disconnect(pair);
  if (auto connector = withdrawn->registration.connector.lock()) connector->IServerListener::Disconnected();
}

}  // namespace

std::shared_ptr<Transport> MakeInProcessTransport() { return std::make_shared<InProcessTransport>(); }

}  // namespace quorl::ipc
