// How the pages lie on the sheets: the sides printed and the flip between them, several pages to
// a side, and a cover and inserts on stock of their own among the pages printed.
#pragma once

#include <cstdint>
#include <string>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps::ticket {

struct Ticket;

// The Sides of a sheet of `width` by `height` turned over on its long edge or its short one.
const char* TwoSidedFlip(bool onLongEdge, double width, double height);

// The nearest page counts a booklet can have: "8 or 12", or "4".
std::string BookletCounts(std::int64_t count);

// Several pages to a side, into `t`, on sheets of `width` by `height` points.
void ResolveNumberUp(const quorl::iface::pallondra::TicketSettings& s, double width, double height,
                     Ticket& t);

// The cover, the insert pages and their stocks, into `t`, which holds the rest of the layout.
void ResolveCoverAndInserts(const quorl::iface::pallondra::TicketSettings& s, Ticket& t);

}  // namespace mervalox::apps::ticket
