#include <cstdio>

// Says it has started, then ends by an unhandled exception (an illegal instruction).
int main() {
  std::puts("crash probe: started");
  std::fflush(stdout);
  __builtin_trap();
}
