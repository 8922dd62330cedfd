#include "ErrorLine.h"

#include <cstdio>

namespace mervalox::apps {

void WriteErrorLine(const char* program, const std::string& text) {
  const std::string line = std::string(program) + ": " + text + "\n";
  // Standard error is unbuffered: one fwrite is one write of the whole line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mervalox::apps
