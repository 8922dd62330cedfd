// The runtime directory's rules: where services put their sockets, and whose that place must be.
#pragma once

#include <optional>
#include <string>

#include "quorl/ipc/Transport.h"

namespace quorl::ipc::unix_socket {

// Where services put their sockets: $MERVALOX_RUNTIME_DIR if set, else $XDG_RUNTIME_DIR/mervalox,
// else /tmp/mervalox-<euid>. Read from the environment at each call.
std::string RuntimeDirectoryPath();

// The server's view: the directory exists or is made (mode 0700, its last component only), is a
// directory of this user and private to it (mode 0700 or less, as $XDG_RUNTIME_DIR is), so
// nobody else can have planted or can replace a socket in it, nor see who serves. Returns the
// refusal, naming the path and what to do, if not: kWrongOwner for a directory of another user,
// kUnusableDirectory for any other reason. `made` tells whether this call made the directory.
std::optional<Failure> PrepareRuntimeDirectory(const std::string& directory, bool& made);

// Removes `directory`, which this process made, if it is empty; leaves it as it is otherwise (a
// server starting in it meanwhile has its lock file there already, or makes it again).
void RemoveRuntimeDirectoryIfEmpty(const std::string& directory);

// Returns why `serviceName` cannot name a socket: it must match [A-Za-z0-9._-]{1,64} and not
// start with '.', so it never leaves the directory.
std::optional<std::string> CheckServiceName(const std::string& serviceName);

// The socket of `serviceName` in `directory`.
std::string SocketPathOf(const std::string& directory, const std::string& serviceName);

// Returns why `path` does not fit a socket address (sun_path), if it does not.
std::optional<std::string> CheckSocketPathLength(const std::string& path);

}  // namespace quorl::ipc::unix_socket
