#pragma once

#include <optional>
#include <string>

namespace mervalox::apps {

// Writes `text` to the file `path` whole, for readers that watch the directory (a JDF hot
// folder): it goes to a new file beside `path`, named with a leading '.' and not ending in
// ".jdf" so that such readers pass it over, with the mode the umask gives; it is flushed to the
// disk, renamed over `path` in one step, and the directory flushed. Until the rename `path` keeps
// what it held, whatever fails; a reader sees the old file or the new one, never half of one.
// A `path` that is not a regular file or a directory (a device, a pipe) is written directly.
// Returns the system's reason on failure, having removed the new file.
std::optional<std::string> WriteWholeFile(const std::string& path, const std::string& text);

}  // namespace mervalox::apps
