// The words a ticket file and the command line write each enumeration with, and the lists of
// them that help texts and refusals show: one table for both, so they cannot differ.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps::words {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

// A std::map iterates in the sorted order of its keys, not in the order written here, so every
// list made from these tables comes out alphabetically. A word must appear once per table, because
// a second entry with the same key is silently dropped.
inline const std::map<std::string, Sides> kSides{{"one-sided", Sides::OneSided},
                                                 {"two-sided-long-edge", Sides::TwoSidedLongEdge},
                                                 {"two-sided-short-edge", Sides::TwoSidedShortEdge}};
inline const std::map<std::string, ColorMode> kColorModes{{"color", ColorMode::Color},
                                                          {"monochrome", ColorMode::Monochrome}};
// Listed by Words, this table reads "bottom-left, bottom-right, dual-left, dual-top, none,
// top-left, top-right".
inline const std::map<std::string, StaplePosition> kStaples{{"none", StaplePosition::None},
                                                            {"top-left", StaplePosition::TopLeft},
                                                            {"top-right", StaplePosition::TopRight},
                                                            {"bottom-left", StaplePosition::BottomLeft},
                                                            {"bottom-right", StaplePosition::BottomRight},
                                                            {"dual-left", StaplePosition::DualLeft},
                                                            {"dual-top", StaplePosition::DualTop}};
inline const std::map<std::string, NUpOrder> kNUpOrders{{"lr-tb", NUpOrder::LeftToRightTopToBottom},
                                                        {"rl-tb", NUpOrder::RightToLeftTopToBottom},
                                                        {"tb-lr", NUpOrder::TopToBottomLeftToRight},
                                                        {"tb-rl", NUpOrder::TopToBottomRightToLeft}};
inline const std::map<std::string, CoverPrinting> kCovers{{"none", CoverPrinting::None},
                                                          {"outside", CoverPrinting::OutsideOnly},
                                                          {"both-sides", CoverPrinting::BothSides},
                                                          {"blank", CoverPrinting::Blank}};
inline const std::map<std::string, HolePattern> kHoles{
    {"none", HolePattern::None}, {"iso-2", HolePattern::Iso2}, {"iso-4", HolePattern::Iso4},
    {"us-2", HolePattern::Us2},  {"us-3", HolePattern::Us3},   {"us-4", HolePattern::Us4}};
// The binding beyond a staple or a booklet: none, or perfect (adhesive) binding.
inline const std::map<std::string, bool> kBindings{{"none", false}, {"perfect", true}};
inline const std::map<std::string, Fold> kFolds{
    {"none", Fold::None}, {"half", Fold::Half}, {"letter", Fold::Letter}, {"z", Fold::Z}};

// A number as people write it: 72, 0.5.
inline std::string Plain(double number) {
  // The stream's default format keeps six significant digits and drops trailing zeros: 72.0 gives
  // "72", 595.2756 gives "595.276", and 1234567 gives "1.23457e+06".
  std::ostringstream text;
  text << number;
  return text.str();
}

// "a, b, c", in the table's order.
template <typename Enum>
inline std::string Words(const std::map<std::string, Enum>& words) {
  // The separator goes in front of each word but the first, so nothing trails: kColorModes gives
  // "color", then "color, monochrome". An empty table gives an empty string.
  std::string list;
  for (const auto& [word, value] : words) list += (list.empty() ? "" : ", ") + word;
  return list;
}

// The same words in the same order as Words, but as separate copies for code that needs each one
// on its own.
template <typename Enum>
inline std::vector<std::string> WordList(const std::map<std::string, Enum>& words) {
  std::vector<std::string> list;
  for (const auto& [word, value] : words) list.push_back(word);
  return list;
}

// The reverse lookup, a linear scan by value. If two words ever shared a value, the alphabetically
// first would be returned, so a synonym added to a table can change what is written out. With
// kBindings, true gives "perfect".
template <typename Enum>
inline std::string WordOf(const std::map<std::string, Enum>& words, Enum value) {
  for (const auto& [word, known] : words)
    if (known == value) return word;
  // Reached when the value has no entry, as for a new enumerator not yet added to its table; the
  // caller gets an empty string, not an exception.
  return {};
}

}  // namespace mervalox::apps::words
