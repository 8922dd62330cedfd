#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TicketMedia.h"
#include "TicketRefusals.h"
#include "TicketRules.h"
#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

using quorl::iface::pallondra::TicketSettings;

// The JDF version every ticket states and conforms to.
inline constexpr const char* kJdfVersion = "1.4";
// How the Created audit of every ticket names its writer.
inline constexpr const char* kAgentName = "mervalox JDF ticket encoder";

// Turns print settings into a JDF job ticket for a digital-printing job by the rules of the
// ticket module (TicketRules.h; docs/jdf-tickets.md tells what each setting becomes). A staple
// position is carried, as in JDF 1.x, by the Orientation of the ComponentLink by which the
// printed sheets enter Stitching: the sheets are turned to bring the wanted corner or edge to the
// stitcher. Safe to call from any number of threads at once, provided the clock and the random
// source it was given are.
class JdfTicketEncoder {
 public:
  // The time a ticket is written at, and 64 random bits; each is called once per ticket.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Random = std::function<std::uint64_t()>;

  // The system clock, and a generator of each thread's own seeded from std::random_device.
  JdfTicketEncoder();
  // Fixed sources make tickets exact, for tests and examples.
  JdfTicketEncoder(Clock clock, Random random);

  // On success writes the whole ticket, an XML document in UTF-8, to `out` and returns true.
  // Settings that make no sense (copies out of range, an unknown size without dimensions, a page
  // range that does not parse, text that XML cannot carry, settings that contradict each other,
  // a document that is neither a URL nor a path, …) give false and a one-line reason in `out`;
  // no part of a ticket is ever returned on failure.
  bool Encode(const std::string& documentUrl, const TicketSettings& settings, std::string& out) const;

 private:
  Clock clock_;
  Random random_;
};

}  // namespace mervalox::apps
