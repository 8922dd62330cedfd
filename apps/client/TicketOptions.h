#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

// A ticket file that cannot be read as settings; the message names the file and the fault.
class TicketFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a JSON ticket file over `settings`: the keys of TicketSettings (camel case, the media
// ones in a "media" object), with the enumerations written as the command-line options write
// them. Keys it leaves out keep their value. An unknown key, a wrong type or a number out of
// range throws TicketFileError; `source` names the text in messages.
void ReadTicketJson(const std::string& text, const std::string& source, TicketSettings& settings);

// Reads the file at `path` as above. A file larger than `kMaxTicketFileBytes` is refused
// before more of it is read.
constexpr std::size_t kMaxTicketFileBytes = 1 << 20;
void ReadTicketFile(const std::string& path, TicketSettings& settings);

// One command-line option per ticket setting. `Apply` writes the options given on the command
// line over `settings`, so they override a ticket file.
class TicketOptions {
 public:
  explicit TicketOptions(CLI::App& app);
  void Apply(TicketSettings& settings) const;

 private:
  // The values of the options; `Apply` copies only those the command line gave.
  TicketSettings given_;
  std::string sides_, colorMode_, staple_;
  CLI::App& app_;
};

}  // namespace mervalox::apps
