// What a server process sets for itself before it starts any thread.
#include "ServerProcess.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace mervalox::apps {
namespace {

// Enough for many threads to allocate at once without waiting on each other's arena.
constexpr int kArenas = 4;

}  // namespace

void PrepareServerProcess() {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
#endif
#if !defined(_WIN32)
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif
}

}  // namespace mervalox::apps
