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

  bool operator==(const TicketSettings&) const = default;
};

}  // namespace quorl::iface::pallondra
