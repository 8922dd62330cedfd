// TicketSettings: the print job's settings as one value, with the enumerations it uses.
#pragma once

#include <cstdint>
#include <string>

namespace quorl::iface::pallondra {

enum class Sides : std::uint8_t {
  OneSided = 0,
  TwoSidedLongEdge = 1,
  TwoSidedShortEdge = 2,
};

enum class ColorMode : std::uint8_t {
  Color = 0,
  Monochrome = 1,
};

enum class StaplePosition : std::uint8_t {
  None = 0,
  TopLeft = 1,
  TopRight = 2,
  BottomLeft = 3,
  BottomRight = 4,
  DualLeft = 5,  // two staples along the left edge
  DualTop = 6,   // two staples along the top edge
};

// The order pages take on a side of a sheet that carries more than one of them.
enum class NUpOrder : std::uint8_t {
  LeftToRightTopToBottom = 0,  // rows from the top, each read left to right
  RightToLeftTopToBottom = 1,  // rows from the top, each read right to left
  TopToBottomLeftToRight = 2,  // columns from the left, each read top to bottom
  TopToBottomRightToLeft = 3,  // columns from the right, each read top to bottom
};

// What a cover carries of the document.
enum class CoverPrinting : std::uint8_t {
  None = 0,         // no cover: every sheet is body stock
  OutsideOnly = 1,  // the first and last pages on its outside, its inside blank
  BothSides = 2,    // the first two and last two pages, outside and inside
  Blank = 3,        // an unprinted cover around the document's pages
};

// Holes for filing, in the common patterns, along the binding edge.
enum class HolePattern : std::uint8_t {
  None = 0,
  Iso2 = 1,  // two holes 80 mm apart
  Iso4 = 2,  // four holes 80 mm apart
  Us2 = 3,   // the US two-hole pattern
  Us3 = 4,   // three holes 4 1/4 inch apart
  Us4 = 5,   // the US four-hole pattern
};

// Folds of flat sheets, each folded on its own.
enum class Fold : std::uint8_t {
  None = 0,
  Half = 1,    // once across the middle
  Letter = 2,  // tri-fold: two parallel folds, the panels rolled in
  Z = 3,       // two parallel folds, the panels zig-zag
};

// Stock of a cover or an insert: the same size as the job's sheets, of another kind or weight.
struct Stock {
  std::string mediaType;   // as Media::mediaType; empty leaves it to the printer
  double weightGsm = 0.0;  // 0 leaves it unstated

  bool operator==(const Stock&) const = default;
};

// The sheet a job prints on. A width or height of 0 means "take it from the size name"; an empty
// media type and a weight of 0 leave them unstated, for the printer to choose.
struct Media {
  std::string sizeName = "A4";
  double widthPoints = 0.0;
  double heightPoints = 0.0;
  std::string mediaType;   // "paper", "cover", "transparency", "labels", ... or empty
  double weightGsm = 0.0;  // grams per square metre; 0 leaves it unstated

  bool operator==(const Media&) const = default;
};

// The settings of one print job, as a user chose them. The defaults describe an ordinary job:
// one collated, one-sided colour copy of every page on A4 sheets of whatever stock the printer
// holds.
struct TicketSettings {
  std::string jobId;
  std::string jobName;
  std::int32_t copies = 1;
  Media media;
  Sides sides = Sides::OneSided;
  ColorMode colorMode = ColorMode::Color;
  bool collate = true;
  StaplePosition staple = StaplePosition::None;
  // A saddle-stitched booklet: the pages are laid out two to a side of each sheet, the sheets
  // printed on both sides, stitched through the middle and folded there.
  bool booklet = false;
  std::string outputBin;
  // Pages to print, one-based as a user writes them: "1-3,7,10-12". Empty prints every page.
  std::string pageRanges;

  // Pages to a side of each sheet: 1, 2, 4, 6, 8, 9 or 16; in `numberUpOrder`.
  std::int32_t numberUp = 1;
  NUpOrder numberUpOrder = NUpOrder::LeftToRightTopToBottom;

  // A cover around a booklet or a stapled set, on `coverStock`.
  CoverPrinting cover = CoverPrinting::None;
  Stock coverStock;
  // Pages printed on `insertStock` instead of the job's media, written as `pageRanges` are.
  // Empty: none.
  std::string insertPages;
  Stock insertStock;

  // The size of the finished product once trimmed, in points; 0 by 0: not trimmed.
  double finishedWidthPoints = 0.0;
  double finishedHeightPoints = 0.0;
  // How far the document's pages reach past the finished size on each edge, in points.
  double bleedPoints = 0.0;

  HolePattern holes = HolePattern::None;
  Fold fold = Fold::None;

  // Who the job is for and when it is due; empty texts are left out.
  std::string customerName;
  std::string customerJobId;
  // The latest time the job may be finished: "2027-01-15T17:00:00Z" or with an offset "+01:00".
  std::string deadline;
  // 0 (lowest) to 100 (most urgent); 50 is ordinary.
  std::int32_t priority = 50;
  std::string operatorNote;

  // A perfect-bound (adhesive-bound) book: the sheets gathered into a block, its spine milled and
  // glued, and the cover (`cover`, on `coverStock`) wrapped around it.
  bool perfectBound = false;
  // The width of a perfect-bound book's spine in points; 0 leaves it to the binder, who measures
  // the block.
  double spineWidthPoints = 0.0;

  bool operator==(const TicketSettings&) const = default;
};

}  // namespace quorl::iface::pallondra
