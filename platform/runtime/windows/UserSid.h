// The user a process runs as, read from its token.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorl::ipc::named_pipe {

// The security identifier of a user, as a process token names it, held by value.
class UserSid {
 public:
  // The user this process runs as. Empty, with `error` set, when its token cannot be read.
  static std::optional<UserSid> OfCurrentProcess(std::string& error);

  // The user process `pid` runs as. Empty, with `error` set, when the process cannot be opened
  // (it has ended, or belongs to someone this process may not look at) or its token read.
  static std::optional<UserSid> OfProcess(DWORD pid, std::string& error);

  // The user the process `process` runs as, an open handle with PROCESS_QUERY_LIMITED_INFORMATION.
  // Empty, with `error` set, when its token cannot be read.
  static std::optional<UserSid> OfOpenProcess(HANDLE process, std::string& error);

  // Parses the text form ("S-1-5-21-..."). Empty when it is not a SID.
  static std::optional<UserSid> FromText(const std::string& text);

  // The text form, "S-1-5-21-...".
  const std::string& Text() const { return text_; }

  // For the Windows calls that take one; valid while this object lives.
  PSID Get() const { return const_cast<std::uint8_t*>(bytes_.data()); }

  // Whether both name the same user (EqualSid).
  bool operator==(const UserSid& other) const;

 private:
  // `sid` must be valid; its bytes are copied.
  explicit UserSid(PSID sid);

  std::vector<std::uint8_t> bytes_;
  std::string text_;
};

}  // namespace quorl::ipc::named_pipe
