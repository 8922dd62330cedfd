#pragma once

#include <string>

namespace mervalox::apps {

// The socket the encoder service listens on, as the runtime places it:
// $MERVALOX_RUNTIME_DIR/MERVALOX.sock, else $XDG_RUNTIME_DIR/mervalox/MERVALOX.sock, else
// /tmp/mervalox-<uid>/MERVALOX.sock. Read from the environment at each call; for messages only,
// the runtime decides where it really connects.
std::string ServiceSocketPath();

}  // namespace mervalox::apps
