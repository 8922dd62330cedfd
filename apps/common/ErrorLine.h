#pragma once

#include <string>

namespace mervalox::apps {

// Writes "PROGRAM: TEXT\n" to standard error in one write, so that the lines of many processes
// sharing one standard error stay whole.
void WriteErrorLine(const char* program, const std::string& text);

}  // namespace mervalox::apps
