#pragma once

#include <memory>
#include <string>

#include "mervalox/IJdfEncoderServer.h"

namespace mervalox::apps {

// A connection to the encoder service and the version its server answered with.
struct ServiceConnection {
  std::shared_ptr<quorl::iface::mervalox::IJdfEncoderServer> server;  // empty: no service
  std::string serverVersion;                                          // empty when there is no server
};

// Connects as IJdfEncoderServer::Connect does, and tells the server's version: the library
// reports a version other than its own in a record, and returns the server still; of its own
// version it says nothing. The records of the connect go where they would have gone, after it.
// Call it on one thread at a time: the records of other threads during it are passed on too.
ServiceConnection ConnectToService();

}  // namespace mervalox::apps
