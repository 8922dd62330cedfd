#pragma once

#include <string>

namespace mervalox::apps {

// Where the encoder service lives, as the runtime places it. On POSIX systems its socket:
// $MERVALOX_RUNTIME_DIR/MERVALOX.sock, else $XDG_RUNTIME_DIR/mervalox/MERVALOX.sock, else
// /tmp/mervalox-<uid>/MERVALOX.sock. On Windows its pipe: \\.\pipe\mervalox-<user SID>-MERVALOX, or
// $MERVALOX_PIPE_NAME. Read from the environment at each call; for messages only, the runtime
// decides where it really connects.
std::string ServiceSocketPath();

// What a user sets to have a server of their own elsewhere, for messages.
std::string ServiceLocationHint();

}  // namespace mervalox::apps
