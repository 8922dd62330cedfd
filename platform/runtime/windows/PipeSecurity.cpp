// The security descriptor of a service's pipe: its user's alone.
#include "PipeSecurity.h"

#include <sddl.h>

#include <utility>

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

PipeSecurity& PipeSecurity::operator=(PipeSecurity&& other) noexcept {
  std::swap(attributes_, other.attributes_);
  return *this;
}

PipeSecurity::~PipeSecurity() {
  if (attributes_.lpSecurityDescriptor != nullptr) LocalFree(attributes_.lpSecurityDescriptor);
}

std::optional<PipeSecurity> PipeSecurity::OwnerOnly(const UserSid& owner, std::string& error) {
  return FromDescriptor(OwnerOnlyDescriptor(owner.Text()), error);
}

std::optional<PipeSecurity> PipeSecurity::FromDescriptor(const std::wstring& descriptor, std::string& error) {
  PSECURITY_DESCRIPTOR built = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &built,
                                                           nullptr) == 0) {
    error =
        "cannot build the pipe's security descriptor " + Utf8(descriptor) + ": " + ErrorText(GetLastError());
    return std::nullopt;
  }
  return PipeSecurity(built);
}

}  // namespace quorl::ipc::named_pipe
