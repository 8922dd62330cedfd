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

// The sheet a job prints on. A width or height of 0 means "take it from the size name".
struct Media {
  std::string sizeName = "A4";
  double widthPoints = 0.0;
  double heightPoints = 0.0;
  std::string mediaType = "Paper";
  double weightGsm = 80.0;  // grams per square metre; 0 leaves it unstated

  bool operator==(const Media&) const = default;
};

// The settings of one print job, as a user chose them. The defaults describe an ordinary job:
// one collated, one-sided colour copy of every page on A4 plain paper.
struct TicketSettings {
  std::string jobId;
  std::string jobName;
  std::int32_t copies = 1;
  Media media;
  Sides sides = Sides::OneSided;
  ColorMode colorMode = ColorMode::Color;
  bool collate = true;
  StaplePosition staple = StaplePosition::None;
  std::string outputBin;
  // Pages to print, one-based as a user writes them: "1-3,7,10-12". Empty prints every page.
  std::string pageRanges;

  bool operator==(const TicketSettings&) const = default;
};

}  // namespace quorl::iface::pallondra
