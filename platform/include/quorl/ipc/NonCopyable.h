// NonCopyable: the base of runtime objects that have an identity.
#pragma once

namespace quorl::ipc {

// Base of runtime objects that have an identity: neither copied nor assigned.
class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace quorl::ipc
