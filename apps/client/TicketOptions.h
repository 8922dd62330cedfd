#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <optional>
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

// The numbers a ticket may hold, each within what print devices accept: at most 9999 copies (the
// most that printers and spoolers take for one job); a sheet side of 1 inch (72 points, a small
// label) to 200 inches (14400 points, the widest roll printers); a weight of 20 g/m2 (the
// thinnest papers presses feed) to 1000 g/m2 (heavy board). A sheet side or weight of 0 is
// "not given": the side comes from the size name, the weight is left unstated.
struct NumberLimit {
  const char* key;     // in a ticket file ("copies", "widthPoints"...)
  const char* option;  // on the command line
  double low;
  double high;
  bool zeroMeansUnset;
  bool whole;
  const char* unit;  // written after the range
};
inline constexpr int kMaxCopies = 9999;
inline constexpr double kMinSheetPoints = 72, kMaxSheetPoints = 14400;
inline constexpr double kMinWeightGsm = 20, kMaxWeightGsm = 1000;
inline constexpr NumberLimit kCopiesLimit{"copies", "--copies", 1, kMaxCopies, false, true, "copies"};
inline constexpr NumberLimit kWidthLimit{"widthPoints", "--width", kMinSheetPoints, kMaxSheetPoints,
                                         true,          false,     "points"};
inline constexpr NumberLimit kHeightLimit{"heightPoints", "--height", kMinSheetPoints, kMaxSheetPoints,
                                          true,           false,      "points"};
inline constexpr NumberLimit kWeightLimit{"weightGsm", "--weight", kMinWeightGsm, kMaxWeightGsm,
                                          true,        false,      "g/m2"};
// Pages to a side: the encoder takes 1, 2, 4, 6, 8, 9 or 16 of them. A bleed reaches at most an
// inch past the finished size; a priority is JDF's 0 to 100.
inline constexpr double kMaxBleedPoints = 72;
inline constexpr NumberLimit kNumberUpLimit{"numberUp", "--number-up", 1, 16, false, true, "pages a side"};
inline constexpr NumberLimit kFinishedWidthLimit{
    "finishedWidthPoints", "--finished-width", kMinSheetPoints, kMaxSheetPoints, true, false, "points"};
inline constexpr NumberLimit kFinishedHeightLimit{
    "finishedHeightPoints", "--finished-height", kMinSheetPoints, kMaxSheetPoints, true, false, "points"};
inline constexpr NumberLimit kBleedLimit{"bleedPoints", "--bleed", 0,       kMaxBleedPoints,
                                         false,         false,     "points"};
inline constexpr NumberLimit kPriorityLimit{"priority", "--priority", 0, 100, false, true, ""};

// Why `value` is refused for `limit` ("3.5 is not a whole number", "0 is out of range: 1 to 9999
// copies"), written with `text` as the user wrote the number; empty when it is accepted.
std::optional<std::string> RefuseNumber(const NumberLimit& limit, double value, const std::string& text);

// Reads a JSON ticket over `settings`: the keys of TicketSettings (camel case, the media ones in
// a "media" object, a cover's and an insert's in "coverStock" and "insertStock"), with the enumerations
// written as the command-line options write them. Keys it leaves out keep their value. Malformed JSON, a key
// given twice, an unknown key, a wrong type or a number out of its range throws TicketFileError naming
// `source`, the line and the column.
void ReadTicketJson(const std::string& text, const std::string& source, TicketSettings& settings);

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
         bleed_ = 0, priority_ = 50;
  std::string sides_, colorMode_, staple_, numberUpOrder_, cover_, holes_, fold_;
  CLI::App& app_;
};

}  // namespace mervalox::apps
