// StubTable and ProxyTable: the stubs and proxies of one connection, and the limits on them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "quorl/ipc/ConnectionHandler.h"

namespace quorl::ipc {

// What one connection may be made to hold on behalf of its peer.
struct ConnectionLimits {
  std::size_t maxStubs = 65536;             // stubs of one connection
  std::uint32_t maxFrameBytes = 64u << 20;  // one message
};

// The stubs of one connection: by id, and by served object and interface. Ids count up from 1
// and are never reused on a connection, so a late request for a dropped stub finds nothing
// rather than a newer stub. Thread-safe.
class StubTable {
 public:
  // A table that holds at most `maxStubs` stubs at once.
  explicit StubTable(std::size_t maxStubs);
  ~StubTable();

  // The stub kept under `objectId`, or an empty pointer; takes the table's lock.
  std::shared_ptr<IStub> Get(std::int32_t objectId) const;

  // The last stub one thread found, so that its next request for the same object, the common
  // case, takes no lock. Each serving thread keeps its own; it holds the stub weakly.
  struct Recent {
    std::int32_t objectId = 0;
    std::weak_ptr<IStub> stub;
    std::uint64_t generation = 0;
  };
  // As `Get`, first trying `recent`, which it then remembers the stub in.
  std::shared_ptr<IStub> Get(std::int32_t objectId, Recent& recent) const;

  // The stub of (`object`, `interfaceName`) with one more reference, or the one `factory` makes
  // under a new id. Empty for an empty object, when the table is full, or after `Clear`.
  std::shared_ptr<IStub> GetOrCreate(void* object, const std::string& interfaceName,
                                     const StubFactory& factory);

  // Lowers `stub`'s count by `count` and drops it at zero or below. A stub the table does not
  // hold (a root stub, one already dropped) is lowered and otherwise left alone.
  void Decrease(const std::shared_ptr<IStub>& stub, std::int32_t count);

  // Drops every stub and refuses new ones. The stubs are destroyed outside the table's lock.
  void Clear();
  // The stubs held now.
  std::size_t Size() const;

 private:
  struct Key {
    void* object;
    std::string interfaceName;
    bool operator<(const Key& other) const {
      return object != other.object ? object < other.object : interfaceName < other.interfaceName;
    }
  };

  const std::size_t maxStubs_;
  mutable std::mutex mutex_;
  std::int32_t nextId_ = 1;
  bool closed_ = false;
  // Moves on, under the lock, whenever a stub leaves the table: a `Recent` of an older
  // generation may name a dropped stub.
  std::atomic<std::uint64_t> generation_{1};
  struct Entry {
    std::shared_ptr<IStub> stub;
    std::map<Key, std::int32_t>::iterator where;
  };

  std::map<Key, std::int32_t> byObject_;
  std::unordered_map<std::int32_t, Entry> byId_;
};

// The proxies of one connection, held weakly: a proxy lives as long as its client holds it.
// Thread-safe.
class ProxyTable {
 public:
  ProxyTable();
  ~ProxyTable();

  // The live proxy of `objectId` with one more reference, or the one `factory` makes. Empty for
  // a negative id.
  std::shared_ptr<IProxy> GetOrCreate(std::int32_t objectId, const ProxyFactory& factory);

  // Forgets `objectId` unless a live proxy holds it (a newer one made while the old one was
  // being destroyed).
  void Remove(std::int32_t objectId);
  // The proxies whose clients still hold them.
  std::size_t LiveCount() const;

 private:
  // A type of this table's own, so that the map's code stays as hidden as the table is.
  struct Entry {
    std::weak_ptr<IProxy> proxy;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::int32_t, Entry> byId_;
};

}  // namespace quorl::ipc
