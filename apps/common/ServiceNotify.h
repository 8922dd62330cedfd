#pragma once

#include <string>

namespace mervalox::apps {

// Tells the service manager that started the program, if any, how it stands: one datagram of
// `state` ("READY=1", "STOPPING=1") to the socket $NOTIFY_SOCKET names (a path, or an abstract
// name after '@'), as a unit of Type=notify expects. Nothing when $NOTIFY_SOCKET is unset, and on
// Windows. Returns why the message could not be sent, or an empty text.
std::string NotifyServiceManager(const std::string& state);

}  // namespace mervalox::apps
