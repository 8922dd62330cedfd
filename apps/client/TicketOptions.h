#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "TicketRules.h"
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

// Every sheet size name the ticket knows, a line each: the name, its other names, its size in
// points and as its standard gives it. What jdf-encode --list-media prints.
std::string KnownMediaTable();

// Reads the file at `path` ("-": standard input) as above. More than `kMaxTicketFileBytes` is
// refused before more of it is read.
constexpr std::size_t kMaxTicketFileBytes = 1 << 20;
void ReadTicketFile(const std::string& path, TicketSettings& settings);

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
