// The security descriptor of a service's pipe: its user's alone.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "UserSid.h"

namespace quorl::ipc::named_pipe {

// The security descriptor, in SDDL, of a service's pipe for the user `sidText`: owned by that user,
// with a protected DACL of one entry that gives that user all access. Nobody else may open the
// pipe, not even SYSTEM or the administrators; nothing is inherited.
std::wstring OwnerOnlyDescriptor(const std::string& sidText);

// Security attributes that make a pipe instance with the owner-only descriptor. Move-only; the
// descriptor lives as long as the object.
class PipeSecurity {
 public:
  // The owner-only descriptor for `owner`. Empty, with `error` set, when it cannot be built.
  static std::optional<PipeSecurity> OwnerOnly(const UserSid& owner, std::string& error);

  // The descriptor written in SDDL as `descriptor`. Empty, with `error` set, when it does not parse.
  static std::optional<PipeSecurity> FromDescriptor(const std::wstring& descriptor, std::string& error);

  PipeSecurity(PipeSecurity&& other) noexcept;
  PipeSecurity& operator=(PipeSecurity&& other) noexcept;
  PipeSecurity(const PipeSecurity&) = delete;
  ~PipeSecurity();

  // For CreateNamedPipeW; not inheritable.
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
  PSECURITY_DESCRIPTOR Descriptor() const { return attributes_.lpSecurityDescriptor; }

 private:
  explicit PipeSecurity(PSECURITY_DESCRIPTOR descriptor);

  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace quorl::ipc::named_pipe
