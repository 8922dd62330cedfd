#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "TicketFile.h"
#include "TicketRules.h"
#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

// Every sheet size name the ticket knows, a line each: the name, its other names, its size in
// points and as its standard gives it. What jdf-encode --list-media prints.
std::string KnownMediaTable();

// One command-line option per ticket setting. `Apply` writes the options given on the command
// line over `settings`, so they override a ticket file; a number out of its range throws
// CLI::ValidationError naming the option and the range.
class TicketOptions {
 public:
  explicit TicketOptions(CLI::App& app);
  void Apply(TicketSettings& settings) const;

 private:
  // The number of option `limit`, checked; the text the user gave goes into the message.
  double Checked(const NumberLimit& limit, double value) const;
  // The same for `option`, which shares the limit of another (the cover's weight, the media's).
  double CheckedAs(const char* option, const NumberLimit& limit, double value) const;

  // The values of the options; `Apply` copies only those the command line gave.
  TicketSettings given_;
  double copies_ = 1, width_ = 0, height_ = 0, weight_ = 0;
  double numberUp_ = 1, coverWeight_ = 0, insertWeight_ = 0, finishedWidth_ = 0, finishedHeight_ = 0,
         bleed_ = 0, priority_ = 50, spineWidth_ = 0;
  std::string sides_, colorMode_, staple_, numberUpOrder_, cover_, holes_, fold_, binding_;
  CLI::App& app_;
};

}  // namespace mervalox::apps
