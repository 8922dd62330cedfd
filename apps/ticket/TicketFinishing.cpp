// The finishing of a job: stitching, holes, folds of flat sheets and trimming.
#include "TicketFinishing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ResolvedTicket.h"
#include "TicketRefusals.h"
#include "TicketText.h"

namespace mervalox::apps::ticket {

using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

constexpr double kPointsPerMillimetre = 72 / 25.4;
// The fewest sheets a glued spine holds together: some 2 mm of ordinary paper.
constexpr std::int64_t kMinPerfectBoundSheets = 20;
// How far the outer holes of a pattern stand from the corners of the edge at least: 10 mm.
constexpr double kHoleCornerPoints = 10 * kPointsPerMillimetre;

constexpr std::array<const char*, 4> kQuarterTurns{"Rotate0", "Rotate90", "Rotate180", "Rotate270"};

// The stitcher holds a sheet upright, a long edge at its left. A landscape sheet's coordinates
// (X along its long edge, as its Dimension says) lie a quarter turn from that, its top at the
// stitcher's left, so every turn is a quarter further clockwise: three more counter-clockwise.
// docs/jdf-tickets.md works this through.
const char* TurnedBack(const char* orientation) {
  if (orientation == nullptr) return nullptr;
  const std::string_view turn = orientation;
  if (turn == "Rotate0") return nullptr;
  if (turn == "Rotate90") return "Rotate270";
  if (turn == "Rotate270") return "Rotate90";
  return orientation;
}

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
  const double givenWidth = CheckLength("the finished width", s.finishedWidthPoints);
  const double givenHeight = CheckLength("the finished height", s.finishedHeightPoints);
  const double bleed = CheckLength("the bleed", s.bleedPoints);
  if (givenWidth == 0 && givenHeight == 0) {
    if (bleed > 0) Refuse(std::string(kBleedWithoutFinishedSize));
    return;
  }
  if (givenWidth == 0 || givenHeight == 0) Refuse(std::string(kHalfAFinishedSize));
  if (!t.numberUp.empty()) Refuse(std::string(kNumberUpTrimmed));
  if (s.fold != Fold::None) Refuse(std::string(kFoldTrimmed));
  // A folded booklet is half the sheet's long side wide and its short side high: its pages sit
  // two across the sheet, whichever way the media's Dimension is written.
  const double productWidth = t.booklet ? std::max(width, height) / 2 : width;
  if (t.booklet) height = std::min(width, height);
  const char* product = t.booklet ? "booklet" : "sheet";
  const auto size = [](double w, double h) { return FormatNumber(w) + " x " + FormatNumber(h); };
  // A finished size given the other way round is the same product turned: the trim is written as
  // the product lies.
  double finishedWidth = givenWidth, finishedHeight = givenHeight;
  const auto fits = [&](double w, double h) { return w <= productWidth && h <= height; };
  if (!fits(finishedWidth, finishedHeight) && fits(finishedHeight, finishedWidth))
    std::swap(finishedWidth, finishedHeight);
  if (finishedWidth > productWidth || finishedHeight > height)
    Refuse("the finished size " + size(givenWidth, givenHeight) + " is larger than the " +
           size(productWidth, height) + " " + product +
           " it is trimmed from; a trim cannot be less than zero");
  if (finishedWidth + 2 * bleed > productWidth || finishedHeight + 2 * bleed > height)
    Refuse("the finished size " + size(finishedWidth, finishedHeight) + " with a bleed of " +
           FormatNumber(bleed) + " on each edge does not fit the " + size(productWidth, height) + " " +
           product);
  t.finishedWidth = FormatNumber(finishedWidth);
  t.finishedHeight = FormatNumber(finishedHeight);
  // The document's own trim and bleed boxes say where its pages are cut; boxes the ticket made up
  // from the finished size would cut a page that carries crop marks or a slug in the wrong place.
  t.hasBleeds = bleed > 0;
}

// Holes go along the left edge of the sheets, where a binder takes them. The punch, like the
// stitcher, holds a sheet upright with a long edge at its left, so a landscape sheet turns as it
// does for two staples along its left edge.
void ResolveHoles(const TicketSettings& s, double width, double height, Ticket& t) {
  // From the first hole to the last, in points, and the pattern as users name it.
  double span = 0;
  const char* pattern = nullptr;
  switch (s.holes) {
    case HolePattern::None:
      return;
    case HolePattern::Iso2:
      t.holeType = "R2m-ISO", span = 80 * kPointsPerMillimetre, pattern = "iso-2";
      break;
    case HolePattern::Iso4:
      t.holeType = "R4m-DIN-A4", span = 3 * 80 * kPointsPerMillimetre, pattern = "iso-4";
      break;
    case HolePattern::Us2:
      t.holeType = "R2i-US-a", span = 2.75 * 72, pattern = "us-2";
      break;
    case HolePattern::Us3:
      t.holeType = "R3i-US", span = 2 * 4.25 * 72, pattern = "us-3";
      break;
    case HolePattern::Us4:
      t.holeType = "R4i-US", span = 2 * 4.25 * 72, pattern = "us-4";
      break;
  }
  if (t.holeType == nullptr)
    Refuse("hole pattern " + std::to_string(static_cast<int>(s.holes)) + " is not a known value");
  if (t.booklet) Refuse(std::string(kHolesBooklet));
  if (s.fold != Fold::None) Refuse(std::string(kHolesFolded));
  // The holes go along a long edge, and the outer ones stand clear of its corners.
  const double edge = std::max(width, height), needed = span + 2 * kHoleCornerPoints;
  if (edge < needed)
    Refuse(std::string(pattern) + " holes need a binding edge of at least " +
           FormatNumber(std::ceil(needed)) + " points, but this sheet's longer edge is " +
           FormatNumber(edge) +
           "; choose a larger sheet or "
           "another pattern");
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

// Gathered into a block, the spine milled and glued, the cover wrapped around it: the glue holds a
// block of some sheets at least, printed on both sides, and nothing pierces or folds it.
void ResolvePerfectBinding(const TicketSettings& s, Ticket& t) {
  const double spine = CheckLength("the spine width", s.spineWidthPoints);
  if (!s.perfectBound) {
    if (spine > 0) Refuse(std::string(kSpineWithoutPerfectBinding));
    return;
  }
  if (t.booklet) Refuse(std::string(kPerfectBoundSaddle));
  if (t.stapling) Refuse(std::string(kPerfectBoundStapled));
  if (s.fold != Fold::None) Refuse(std::string(kPerfectBoundFolded));
  if (s.holes != HolePattern::None) Refuse(std::string(kPerfectBoundHoles));
  if (!t.numberUp.empty()) Refuse(std::string(kPerfectBoundNumberUp));
  if (s.sides == quorl::iface::pallondra::Sides::OneSided) Refuse(std::string(kPerfectBoundOneSided));
  if (s.cover == quorl::iface::pallondra::CoverPrinting::None) Refuse(std::string(kPerfectBoundWithoutCover));
  if (t.printedPages && *t.printedPages < 2 * kMinPerfectBoundSheets)
    Refuse("a perfect-bound book needs a block of at least " + FormatNumber(kMinPerfectBoundSheets) +
           " sheets for the glue to hold (" + FormatNumber(2 * kMinPerfectBoundSheets) +
           " pages), but page range " + Quoted(s.pageRanges) + " selects " + FormatNumber(*t.printedPages) +
           "; staple it or make it a booklet instead");
  t.perfectBound = true;
  if (spine > 0) t.spineWidth = FormatNumber(spine);
}

}  // namespace mervalox::apps::ticket
