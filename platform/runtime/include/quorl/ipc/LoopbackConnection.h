// LoopbackPair: two ends of one connection in a process, for the in-process transport and tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorl/ipc/ConnectionBase.h"

namespace quorl::ipc {

// Two ends of one connection within a process. The client end's `Send` hands the request to the
// server end's `Dispatch` on the caller's thread and returns the reply. When the client end is
// destroyed the server end drops its stubs, as when a socket closes.
struct LoopbackPair {
  std::shared_ptr<ConnectionBase> client;
  std::shared_ptr<ConnectionBase> server;
};

LoopbackPair MakeLoopbackPair(std::vector<std::string> moduleList, RootStubFactory rootStubFactory,
                              ConnectionLimits limits = {});

// Ends the pair's connection as a lost socket would: the server end drops its stubs, and every
// later `Send` of the client end returns an empty reply.
void Disconnect(const LoopbackPair& pair);

}  // namespace quorl::ipc
