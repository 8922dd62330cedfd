// Writes a resolved ticket as a JDF document: one Combined node of the processes the job goes
// through, their resources and links, and its Created audit. It adds no rule of its own, but
// checks the node it made against the inputs JDF requires of each process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mervalox::apps::ticket {

struct Ticket;

// The ticket as an XML document in UTF-8, its IDs and audit made from the time `now` and the
// random bits `random`. Throws Refusal when the node would lack a process's required input.
std::string WriteJdf(const Ticket& t, std::chrono::system_clock::time_point now, std::uint64_t random);

}  // namespace mervalox::apps::ticket
