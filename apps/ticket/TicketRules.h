// What a ticket may be: the range of every number a ticket holds, and the check of whole
// settings that the service runs on every request and jdf-encode runs before it connects (and
// with --check, instead of connecting). The rules themselves live in the files of this module by
// what they concern: TicketText (texts and names), TicketPages, TicketMedia, TicketLayout
// (sides, N-up, booklets, covers and inserts), TicketFinishing (stitching, holes, folds,
// trimming); JdfWriter writes what they resolve.
#pragma once

#include <optional>
#include <string>

#include "TicketRefusals.h"
#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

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
// A perfect-bound spine of 6 points (about 2 mm, the least a glued spine holds) to 216 points (3
// inches, the thickest block binders take); 0 leaves it to the binder.
inline constexpr NumberLimit kSpineWidthLimit{
    "spineWidthPoints", "--spine-width", 6, 216, true, false, "points"};

// Why `value` is refused for `limit` ("3.5 is not a whole number", "0 is out of range: 1 to 9999
// copies"), written with `text` as the user wrote the number; empty when it is accepted.
std::optional<std::string> RefuseNumber(const NumberLimit& limit, double value, const std::string& text);

// Runs every rule of a ticket on `settings` for the document `documentUrl`, as the service does
// before it writes one: the one-line reason of the first rule broken, word for word what the
// service answers; empty when the service would write the ticket. Needs no server and no clock.
std::optional<std::string> CheckTicketSettings(const std::string& documentUrl,
                                               const TicketSettings& settings);

}  // namespace mervalox::apps
