// The runtime directory's rules: where services put their sockets, and whose that place must be.
#include "RuntimeDirectory.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorl::ipc::unix_socket {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers treat
// them alike.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Octal(mode_t mode) {
  // The mask leaves at most four octal digits, which fit with the terminator: a directory's 040750
  // prints as 0750.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Failure Unusable(std::string reason) { return {FailureKind::kUnusableDirectory, std::move(reason)}; }

}  // namespace

std::string RuntimeDirectoryPath() {
  std::string own = Environment("MERVALOX_RUNTIME_DIR");
  if (!own.empty()) return own;
  std::string xdg = Environment("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return xdg + "/mervalox";
  return "/tmp/mervalox-" + std::to_string(geteuid());
}

std::optional<Failure> PrepareRuntimeDirectory(const std::string& directory, bool& made) {
  // Set first, so that a refusal over XDG_RUNTIME_DIR leaves it false; a refusal after the mkdir
  // keeps what mkdir gave.
  made = false;
  const std::string xdg = Environment("XDG_RUNTIME_DIR");
  // Checked only when the default path lies under XDG_RUNTIME_DIR: mkdir makes one level, so a
  // missing parent would otherwise show up as a vaguer mkdir error.
  if (Environment("MERVALOX_RUNTIME_DIR").empty() && !xdg.empty()) {
    struct stat parent {};
    if (stat(xdg.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode))
      return Unusable("XDG_RUNTIME_DIR " + xdg +
                      " is not an existing directory (log in again, or set MERVALOX_RUNTIME_DIR)");
  }
  // Making it without looking first leaves no gap between test and creation: of two servers
  // starting together one gets EEXIST, and goes on to the same checks as the other.
  made = mkdir(directory.c_str(), 0700) == 0;
  if (!made && errno != EEXIST)
    return Unusable("cannot create runtime directory " + directory + ": " + std::strerror(errno) +
                    " (create its parent, or set MERVALOX_RUNTIME_DIR)");

  struct stat info {};
  // Unlike stat, lstat describes a symbolic link itself, so a link found here fails the directory
  // test even if it points to a directory.
  if (lstat(directory.c_str(), &info) != 0)
    return Unusable("cannot inspect runtime directory " + directory + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode))
    return Unusable("refusing runtime directory " + directory +
                    ": it is not a directory (remove it, or set MERVALOX_RUNTIME_DIR)");
  if (info.st_uid != geteuid())
    return Failure{FailureKind::kWrongOwner,
                   "refusing runtime directory " + directory + ": it is owned by uid " +
                       std::to_string(info.st_uid) + ", not by this user (uid " + std::to_string(geteuid()) +
                       "); someone else may have planted it (remove it, or set MERVALOX_RUNTIME_DIR)"};
  // One group or other bit is enough to refuse: 0750 leaves 050 under this mask, while 0700 and
  // 0500 leave nothing.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Unusable("refusing runtime directory " + directory + ": mode " + Octal(info.st_mode) +
                    " lets group or others into it, where it must be private (run chmod 700 " + directory +
                    ")");
  return std::nullopt;
}

void RemoveRuntimeDirectoryIfEmpty(const std::string& directory) {
  // rmdir removes only an empty directory, in one step: nothing another server put there is lost.
  [[maybe_unused]] const int removed = rmdir(directory.c_str());
}

std::optional<std::string> CheckServiceName(const std::string& serviceName) {
  // The empty test comes first, so the first character is looked at only when there is one.
  bool valid = !serviceName.empty() && serviceName.size() <= 64 && serviceName[0] != '.';
  for (char c : serviceName) {
    // Plain ranges keep the answer independent of the locale; a slash or any byte of a non-ASCII
    // character fails them.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    valid = valid && allowed;
  }
  if (valid) return std::nullopt;
  return "service name '" + serviceName +
         "' is not 1 to 64 of the characters A-Z a-z 0-9 . _ - (not starting with '.')";
}

std::string SocketPathOf(const std::string& directory, const std::string& serviceName) {
  return directory + "/" + serviceName + ".sock";
}

std::optional<std::string> CheckSocketPathLength(const std::string& path) {
  // One byte is kept for the terminating null. On Linux sun_path has 108 bytes, so 107 remain:
  // /tmp/mervalox-1000 (18) with a slash, a 64-character name and .sock takes 88 and fits.
  constexpr std::size_t kRoom = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path.size() <= kRoom) return std::nullopt;
  return "socket path " + path + " is " + std::to_string(path.size()) + " bytes long, more than the " +
         std::to_string(kRoom) + " a socket address holds (set MERVALOX_RUNTIME_DIR to a shorter directory)";
}

}  // namespace quorl::ipc::unix_socket
