// The user a process runs as, read from its token.
#include "UserSid.h"

#include <sddl.h>

#include "OwnedHandle.h"
#include "WindowsText.h"

namespace quorl::ipc::named_pipe {
namespace {

// A TOKEN_USER and its SID: a SID has at most SECURITY_MAX_SID_SIZE bytes.
constexpr DWORD kTokenUserBudget = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;

}  // namespace

UserSid::UserSid(PSID sid) {
  const DWORD length = GetLengthSid(sid);
  bytes_.resize(length);
  CopySid(length, bytes_.data(), sid);
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(sid, &text) != 0) {
    text_ = Utf8(text);
    LocalFree(text);
  }
}

bool UserSid::operator==(const UserSid& other) const { return EqualSid(Get(), other.Get()) != 0; }

std::optional<UserSid> UserSid::OfOpenProcess(HANDLE process, std::string& error) {
  HANDLE rawToken = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &rawToken) == 0) {
    error = "cannot open the process token: " + ErrorText(GetLastError());
    return std::nullopt;
  }
  const OwnedHandle token(rawToken);
  alignas(TOKEN_USER) std::uint8_t buffer[kTokenUserBudget];
  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size) == 0) {
    error = "cannot read the user of the process token: " + ErrorText(GetLastError());
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);
  if (IsValidSid(user->User.Sid) == 0) {
    error = "the process token names no valid user";
    return std::nullopt;
  }
  return UserSid(user->User.Sid);
}

std::optional<UserSid> UserSid::OfCurrentProcess(std::string& error) {
  return OfOpenProcess(GetCurrentProcess(), error);
}

std::optional<UserSid> UserSid::OfProcess(DWORD pid, std::string& error) {
  const OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    error = "cannot open process " + std::to_string(pid) + ": " + ErrorText(GetLastError());
    return std::nullopt;
  }
  std::optional<UserSid> sid = OfOpenProcess(process.get(), error);
  if (!sid) error = "process " + std::to_string(pid) + ": " + error;
  return sid;
}

std::optional<UserSid> UserSid::FromText(const std::string& text) {
  // Wine makes an empty text into a SID.
  if (text.empty()) return std::nullopt;
  PSID sid = nullptr;
  if (ConvertStringSidToSidW(Wide(text).c_str(), &sid) == 0) return std::nullopt;
  UserSid result(sid);
  LocalFree(sid);
  return result;
}

}  // namespace quorl::ipc::named_pipe
