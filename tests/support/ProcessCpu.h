// CPU time of another process, read from /proc: shared by the tests and the benchmarks.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace mervalox::testing {

// CPU time process `pid` has used, user and system, all its threads, in clock ticks from
// /proc/<pid>/stat; 0 if it cannot be read.
inline long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold blanks; the fields are counted after its closing one.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos || nameEnd + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
  return ticks;
}

}  // namespace mervalox::testing
