// The finishing of a job: stitching, holes, folds of flat sheets and trimming.
#include "TicketFinishing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "ResolvedTicket.h"
#include "TicketRefusals.h"
#include "TicketText.h"

namespace mervalox::apps::ticket {

using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

constexpr std::array<const char*, 4> kQuarterTurns{"Rotate0", "Rotate90", "Rotate180", "Rotate270"};

// The stitcher holds a sheet upright, a long edge at its left. A landscape sheet's coordinates
// (X along its long edge, as its Dimension says) lie a quarter turn from that, its top at the
// stitcher's left, so every turn is a quarter further clockwise: three more counter-clockwise.
// docs/jdf-tickets.md works this through.
std::optional<Stapling> StaplingFor(StaplePosition position, bool landscape) {
  const int fromSheet = landscape ? 3 : 0;
  const auto turned = [&](const char* stitchType, int stitches, int quarters) {
    return Stapling{stitchType, stitches, kQuarterTurns[(quarters + fromSheet) % 4]};
  };
  switch (position) {
    case StaplePosition::TopLeft:
      return turned("Corner", 1, 0);
    case StaplePosition::TopRight:
      return turned("Corner", 1, 1);
    case StaplePosition::BottomRight:
      return turned("Corner", 1, 2);
    case StaplePosition::BottomLeft:
      return turned("Corner", 1, 3);
    case StaplePosition::DualLeft:
      return turned("Side", 2, 0);
    case StaplePosition::DualTop:
      return turned("Side", 2, 1);
    case StaplePosition::None:
      break;
  }
  return std::nullopt;
}

// Trimming to the finished size comes last, after stitching and folding, as a booklet's face
// trim does; it can only take paper away from the product it is given.
void ResolveTrimming(const TicketSettings& s, double width, double height, Ticket& t) {
  const double finishedWidth = CheckLength("the finished width", s.finishedWidthPoints);
  const double finishedHeight = CheckLength("the finished height", s.finishedHeightPoints);
  const double bleed = CheckLength("the bleed", s.bleedPoints);
  if (finishedWidth == 0 && finishedHeight == 0) {
    if (bleed > 0) Refuse(std::string(kBleedWithoutFinishedSize));
    return;
  }
  if (finishedWidth == 0 || finishedHeight == 0) Refuse(std::string(kHalfAFinishedSize));
  if (!t.numberUp.empty()) Refuse(std::string(kNumberUpTrimmed));
  if (s.fold != Fold::None) Refuse(std::string(kFoldTrimmed));
  // A folded booklet is half the sheet's long side wide and its short side high: its pages sit
  // two across the sheet, whichever way the media's Dimension is written.
  const double productWidth = t.booklet ? std::max(width, height) / 2 : width;
  if (t.booklet) height = std::min(width, height);
  const char* product = t.booklet ? "booklet" : "sheet";
  const auto size = [](double w, double h) { return FormatNumber(w) + " x " + FormatNumber(h); };
  if (finishedWidth > productWidth || finishedHeight > height)
    Refuse("the finished size " + size(finishedWidth, finishedHeight) + " is larger than the " +
           size(productWidth, height) + " " + product +
           " it is trimmed from; a trim cannot be less than zero");
  if (finishedWidth + 2 * bleed > productWidth || finishedHeight + 2 * bleed > height)
    Refuse("the finished size " + size(finishedWidth, finishedHeight) + " with a bleed of " +
           FormatNumber(bleed) + " on each edge does not fit the " + size(productWidth, height) + " " +
           product);
  t.finishedWidth = FormatNumber(finishedWidth);
  t.finishedHeight = FormatNumber(finishedHeight);
  // Sums of lengths are written to a thousandth of a point, as the sizes are.
  const auto point = [](double length) { return FormatNumber(std::round(length * 1000) / 1000); };
  if (bleed > 0) {
    // The document's pages are the finished page with the bleed on every edge, as print-ready
    // files are made; the trim box lies the bleed inside them.
    t.sourceBleedBox = "0 0 " + point(finishedWidth + 2 * bleed) + " " + point(finishedHeight + 2 * bleed);
    t.sourceTrimBox = point(bleed) + " " + point(bleed) + " " + point(finishedWidth + bleed) + " " +
                      point(finishedHeight + bleed);
  }
}

// Holes go along the left edge of the sheets, where a binder takes them. The punch, like the
// stitcher, holds a sheet upright with a long edge at its left, so a landscape sheet turns as it
// does for two staples along its left edge.
void ResolveHoles(const TicketSettings& s, double width, double height, Ticket& t) {
  switch (s.holes) {
    case HolePattern::None:
      return;
    case HolePattern::Iso2:
      t.holeType = "R2m-ISO";
      break;
    case HolePattern::Iso4:
      t.holeType = "R4m-DIN-A4";
      break;
    case HolePattern::Us2:
      t.holeType = "R2i-US-a";
      break;
    case HolePattern::Us3:
      t.holeType = "R3i-US";
      break;
    case HolePattern::Us4:
      t.holeType = "R4i-US";
      break;
  }
  if (t.holeType == nullptr)
    Refuse("hole pattern " + std::to_string(static_cast<int>(s.holes)) + " is not a known value");
  if (t.booklet) Refuse(std::string(kHolesBooklet));
  if (s.fold != Fold::None) Refuse(std::string(kHolesFolded));
  t.holeOrientation = width > height ? "Rotate270" : "Rotate0";
}

// Flat sheets are folded as letters are, the folds parallel to their short edges. The fold
// catalog folds parallel to Y, so a portrait sheet turns a quarter to bring its long side along
// X. A stapled set is stapled first and folded as one.
void ResolveFold(const TicketSettings& s, double width, double height, Ticket& t) {
  switch (s.fold) {
    case Fold::None:
      return;
    case Fold::Half:
      t.flatFold = "F4-1";
      break;
    case Fold::Letter:
      t.flatFold = "F6-1";
      break;
    case Fold::Z:
      t.flatFold = "F6-7";
      break;
  }
  if (t.flatFold == nullptr)
    Refuse("fold " + std::to_string(static_cast<int>(s.fold)) + " is not a known value");
  if (t.booklet) Refuse(std::string(kFoldBooklet));
  const bool landscape = width > height;
  // Two staples along a long edge would lie across the folds.
  if ((s.staple == StaplePosition::DualLeft && !landscape) ||
      (s.staple == StaplePosition::DualTop && landscape))
    Refuse(std::string(kFoldAcrossStaples));
  t.foldOrientation = landscape ? "Rotate0" : "Rotate90";
}

}  // namespace mervalox::apps::ticket
