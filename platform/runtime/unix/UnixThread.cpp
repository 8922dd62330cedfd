// Threads with a small stack, and random connection tokens, on POSIX.
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "../stream/Channel.h"

namespace quorl::ipc::stream {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackFactor = 4;  // the sanitizers' frames are larger
#else
constexpr std::size_t kStackFactor = 1;
#endif

void* RunBody(void* body) {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

}  // namespace

bool StartThread(std::function<void()> body, std::size_t stackBytes, std::string& error) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) {
    error = std::strerror(failed);
    return false;
  }
  pthread_attr_setstacksize(&attributes, kStackFactor * stackBytes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    pthread_attr_destroy(&attributes);
    error = "no memory left for a thread";
    return false;
  }
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, RunBody, owned.get());
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    error = std::strerror(failed);
    return false;
  }
  owned.release();  // the thread's now
  return true;
}

bool RandomToken(std::uint64_t& token, std::string& error) {
  for (;;) {
    const ssize_t got = getrandom(&token, sizeof token, 0);
    if (got == static_cast<ssize_t>(sizeof token)) return true;
    if (got < 0 && errno == EINTR) continue;
    error = got < 0 ? std::strerror(errno) : "the random source gave too few bytes";
    return false;
  }
}

}  // namespace quorl::ipc::stream
