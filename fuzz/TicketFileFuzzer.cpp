// Feeds arbitrary text to jdf-encode's ticket-file reader. Beyond the sanitizers, a finding is an
// exception other than TicketFileError, or a refusal that is not one short line beginning with
// the source, a line and a column. The refusal is checked by a loop, not a regular expression:
// std::regex matches recursively, a frame per character, and a long line overflows its stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "TicketFile.h"

namespace {

// The longest refusal a person reads on one line; the reader quotes a few dozen bytes at most.
constexpr std::size_t kMaxRefusal = 300;

// Skips a run of at least one decimal digit at `at`; false if there is none.
bool SkipNumber(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at > start && text[start] != '0';
}

// "t.json:LINE:COLUMN: WHAT", on one line.
bool IsRefusalLine(std::string_view text) {
  constexpr std::string_view kSource = "t.json:";
  if (text.size() > kMaxRefusal || text.substr(0, kSource.size()) != kSource) return false;
  std::size_t at = kSource.size();
  if (!SkipNumber(text, at) || at >= text.size() || text[at++] != ':') return false;
  if (!SkipNumber(text, at) || text.substr(at, 2) != ": ") return false;
  return text.size() > at + 2 && text.find('\n') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mervalox::apps::TicketSettings settings;
  try {
    mervalox::apps::ReadTicketJson(text, "t.json", settings);
  } catch (const mervalox::apps::TicketFileError& error) {
    FUZZ_REQUIRE(IsRefusalLine(error.what()));
  }
  return 0;
}
