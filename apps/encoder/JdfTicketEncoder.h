#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

// A sheet size in PostScript points (1/72 inch), width first.
struct MediaSize {
  double widthPoints;
  double heightPoints;
};

// The size of a known sheet name ("A4", "Letter", "Tabloid"…), matched without regard to case;
// empty for a name it does not know.
std::optional<MediaSize> FindMediaSize(std::string_view sizeName);

// Turns print settings into a JDF 1.4 job ticket for a digital-printing job. Stateless: one
// encoder may serve any number of threads at once.
class JdfTicketEncoder {
 public:
  // On success writes the whole ticket, an XML document in UTF-8, to `out` and returns true.
  // Settings that make no sense (copies below 1, an unknown size without dimensions, a page
  // range that does not parse, text that XML cannot carry, …) give false and a one-line reason
  // in `out`; no part of a ticket is ever returned on failure.
  bool Encode(const std::string& documentUrl, const TicketSettings& settings, std::string& out) const;
};

}  // namespace mervalox::apps
