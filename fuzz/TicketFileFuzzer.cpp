// Feeds arbitrary text to jdf-encode's ticket-file reader. Beyond the sanitizers, a finding is an
// exception other than TicketFileError, or a refusal that is not one line beginning with the
// source, a line and a column.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "FuzzSupport.h"
#include "TicketOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::regex kRefusal("t\\.json:[0-9]+:[0-9]+: [^\n]+");
  const std::string text(reinterpret_cast<const char*>(data), size);
  mervalox::apps::TicketSettings settings;
  try {
    mervalox::apps::ReadTicketJson(text, "t.json", settings);
  } catch (const mervalox::apps::TicketFileError& error) {
    FUZZ_REQUIRE(std::regex_match(error.what(), kRefusal));
  }
  return 0;
}
