// IReceiver: what a connector may be told of a connection's calls and end.
#pragma once

#include <memory>
#include <string>

#include "quorl/ipc/Export.h"

namespace quorl::ipc {

class ByteStream;
class ConnectionHandler;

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

}  // namespace quorl::ipc
