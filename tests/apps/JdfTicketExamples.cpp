// jdf_ticket_examples FILE.md: rewrites the example tickets in FILE.md (each fenced block after
// a "<!-- ticket: NAME -->" line) with what the encoder writes for job NAME of the suite.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TicketJobs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.md\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> unknown;
  const std::string rewritten = mervalox::testing::WithExampleTickets(text, unknown);
  for (const std::string& name : unknown)
    std::fprintf(stderr, "%s: no job is named %s\n", argv[0], name.c_str());
  if (!unknown.empty()) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << rewritten;
  if (!out.flush()) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
