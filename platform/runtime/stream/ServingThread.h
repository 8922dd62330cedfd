// Which services' requests the calling thread is running, so that a call it makes knows when it
// is nested into one of them.
#pragma once

#include <string>

namespace quorl::ipc::stream {

// Lives on the stack of a thread while it runs a request of `service` (ServerChannel::Answer
// holds one around the request's dispatch). A call that thread makes into the same service is a
// nested call: the channel its request came on is busy until the nested call returns, so the
// nested call must never wait for a channel of its connection to come free (ClientConnection).
// Guards nest, innermost last; each belongs to its thread alone.
class ServingThread {
 public:
  explicit ServingThread(const std::string& service) noexcept
      : service_(service), innermost_(&innermost), outer_(*innermost_) {
    *innermost_ = this;
  }
  ~ServingThread() { *innermost_ = outer_; }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Whether this thread is running a request of `service`, at any depth.
  static bool Serves(const std::string& service) noexcept {
    for (const ServingThread* guard = innermost; guard != nullptr; guard = guard->outer_)
      if (guard->service_ == service) return true;
    return false;
  }

 private:
  static inline thread_local const ServingThread* innermost = nullptr;
  const std::string& service_;
  const ServingThread** const innermost_;  // this thread's `innermost`, looked up once
  const ServingThread* const outer_;
};

}  // namespace quorl::ipc::stream
