// What the finisher does with the printed sheets: stitching, holes, folds of flat sheets and
// trimming to a finished size, each checked against the others and against the sheet, with the
// turn that brings the sheets to the machine. JDF turns counter-clockwise: Rotate90 brings the
// top edge to the left.
#pragma once

#include <optional>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps::ticket {

struct Ticket;

// How a staple position is written: the stitcher puts one staple in the upper-left corner, or
// two along the left edge, of the sheets as they lie in it, so the sheets are turned to bring
// the wanted corner or edge there.
struct Stapling {
  const char* stitchType;
  int numberOfStitches;
  const char* orientation;  // of the sheets as they reach the stitcher
};

// The Orientation that undoes `orientation`, for the output of the step the product entered with
// it: its inverse matrix (Rotate90 and Rotate270 undo each other; Rotate180 and every Flip, a
// reflection, undo themselves). Empty for none or Rotate0, which need no undoing.
const char* TurnedBack(const char* orientation);

// The stapling of `position` on a sheet that is `landscape` or not; empty for a value the
// enumeration does not know, or for none.
std::optional<Stapling> StaplingFor(quorl::iface::pallondra::StaplePosition position, bool landscape);

// Each step of the finishing a job asks for, into `t`, on sheets of `width` by `height` points;
// refused where the step cannot be done on them, or with what `t` already holds.
void ResolveTrimming(const quorl::iface::pallondra::TicketSettings& s, double width, double height,
                     Ticket& t);
void ResolveHoles(const quorl::iface::pallondra::TicketSettings& s, double width, double height, Ticket& t);
void ResolveFold(const quorl::iface::pallondra::TicketSettings& s, double width, double height, Ticket& t);
// Perfect binding, after stapling, the booklet and N-up are resolved and before the cover is.
void ResolvePerfectBinding(const quorl::iface::pallondra::TicketSettings& s, Ticket& t);

}  // namespace mervalox::apps::ticket
