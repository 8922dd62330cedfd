// jdf-encode's ticket files: the settings as a JSON object, read with the place of every fault and
// written back.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

// A ticket file that cannot be read as settings; the message names the file, the line and column
// of the fault where there is one, and the fault in a sentence.
class TicketFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a JSON ticket over `settings`: the keys of TicketSettings (camel case, the media ones in
// a "media" object, a cover's and an insert's in "coverStock" and "insertStock"), with the enumerations
// written as the command-line options write them. Keys it leaves out keep their value. Malformed JSON, a key
// given twice, an unknown key, a wrong type or a number out of its range throws TicketFileError naming
// `source`, the line and the column.
void ReadTicketJson(const std::string& text, const std::string& source, TicketSettings& settings);

// `settings` as a ticket file holds them, every key in the order the sample file gives them, on
// lines of their own; ReadTicketJson reads it back to the same settings.
std::string TicketJson(const TicketSettings& settings);

// Reads the file at `path` ("-": standard input) as above. More than `kMaxTicketFileBytes` is
// refused before more of it is read.
constexpr std::size_t kMaxTicketFileBytes = 1 << 20;
void ReadTicketFile(const std::string& path, TicketSettings& settings);

}  // namespace mervalox::apps
