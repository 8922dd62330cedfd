#include "PipeSecurity.h"

#include <sddl.h>

#include "WindowsText.h"

namespace quorl::ipc::named_pipe {

std::wstring OwnerOnlyDescriptor(const std::string& sidText) {
  const std::wstring sid = Wide(sidText);
  // O: owner; D:P a protected DACL; (A;;GA;;;sid) allow generic-all to the SID and no one else.
  return L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
}

PipeSecurity::PipeSecurity(PSECURITY_DESCRIPTOR descriptor) {
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor;
  attributes_.bInheritHandle = FALSE;
}

PipeSecurity::PipeSecurity(PipeSecurity&& other) noexcept : attributes_(other.attributes_) {
  other.attributes_.lpSecurityDescriptor = nullptr;
}

PipeSecurity::~PipeSecurity() {
  if (attributes_.lpSecurityDescriptor != nullptr) LocalFree(attributes_.lpSecurityDescriptor);
}

std::optional<PipeSecurity> PipeSecurity::OwnerOnly(const UserSid& owner, std::string& error) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(OwnerOnlyDescriptor(owner.Text()).c_str(),
                                                           SDDL_REVISION_1, &descriptor, nullptr) == 0) {
    error = "cannot build the security descriptor of the pipe for " + owner.Text() + ": " +
            ErrorText(GetLastError());
    return std::nullopt;
  }
  return PipeSecurity(descriptor);
}

}  // namespace quorl::ipc::named_pipe
