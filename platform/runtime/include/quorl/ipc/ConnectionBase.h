// ConnectionBase: what every connection of the runtime shares, whatever carries its bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionTables.h"
#include "quorl/ipc/ConnectionHandler.h"

namespace quorl::ipc {

// What every connection of the runtime shares, whatever carries its bytes: the stub and proxy
// tables, the module ids, stream allocation and the dispatch of a request to its stub. A
// transport derives from it and supplies `Send`.
class ConnectionBase : public ConnectionHandler, public std::enable_shared_from_this<ConnectionBase> {
 public:
  // `moduleList` gives the module ids: the n-th name (from 0) has id n + 1. On a server
  // connection `rootStubFactory` makes the stub that answers object 0; on a client connection
  // it is empty. `limits` bound what a peer can make this connection hold.
  ConnectionBase(bool isServer, std::vector<std::string> moduleList, RootStubFactory rootStubFactory,
                 ConnectionLimits limits = {});
  ~ConnectionBase() override;

  // Serves one whole request, its object id first: finds the stub (object 0: the root stub,
  // made on first use) and returns its reply, or an empty pointer when there is none. A request
  // for an unknown object, or one whose stub throws, is written as a record and gets no reply;
  // nothing a peer sends can make it throw.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request);
  // The same, for a thread that serves requests one after another: `recent` is its own, kept
  // from one request to the next.
  std::shared_ptr<ByteStream> Dispatch(std::shared_ptr<ByteStream> request, StubTable::Recent& recent);

  // The connection has ended: every stub is dropped, so the objects they served are released.
  // Later requests find no stub.
  void DropStubs();

  // The stubs the connection holds now (the root stub not counted), and its proxies still held.
  std::size_t StubCount() const;
  std::size_t LiveProxyCount() const;

  // ConnectionHandler, except Send, as that interface promises. Allocate refuses sizes above
  // the limits' frame size.
  std::shared_ptr<ByteStream> Allocate(std::int32_t size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  bool IsServer() override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  std::shared_ptr<IStub> GetStub(std::int32_t objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                         const StubFactory& factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(std::int32_t objectId, const ProxyFactory& factory) override;
  void RemoveProxy(std::int32_t objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                  const std::string& interfaceName) override;

 protected:
  // As given to the constructor; fixed for the connection's life.
  const ConnectionLimits& Limits() const { return limits_; }
  const std::vector<std::string>& ModuleList() const { return moduleList_; }

 private:
  std::shared_ptr<IStub> RootStub();

  const bool isServer_;
  const std::vector<std::string> moduleList_;
  const RootStubFactory rootStubFactory_;
  const ConnectionLimits limits_;
  StubTable stubs_;
  ProxyTable proxies_;
  std::mutex rootMutex_;
  std::shared_ptr<IStub> rootStub_;
  std::atomic<bool> dropped_{false};
};

}  // namespace quorl::ipc
