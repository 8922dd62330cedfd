/*
 * Resolves a document reference and its settings into a ticket, then writes that as JDF; a refusal
 * from either step becomes false and a reason.
 */
#include "JdfTicketEncoder.h"

#include <random>
#include <utility>

#include "JdfWriter.h"
#include "ResolvedTicket.h"
#include "TicketText.h"

namespace mervalox::apps {
namespace {

// Each thread draws from a generator of its own, so encoders on many threads never contend.
std::uint64_t ThreadRandom() {
  // Seeding runs on a thread's first call only; later calls just advance that generator.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace

JdfTicketEncoder::JdfTicketEncoder() : JdfTicketEncoder(&std::chrono::system_clock::now, &ThreadRandom) {}

JdfTicketEncoder::JdfTicketEncoder(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

bool JdfTicketEncoder::Encode(const std::string& documentUrl, const TicketSettings& settings,
                              std::string& out) const {
  try {
    const ticket::Ticket ticket = ticket::Resolve(documentUrl, settings);
    // `out` is assigned only after WriteJdf returns, so a refusal thrown there leaves no partial
    // ticket.
    out = ticket::WriteJdf(ticket, clock_(), random_());
    return true;
  } catch (const ticket::Refusal& refusal) {
    // Exceptions other than a Refusal pass through to the caller.
    out = refusal.reason;
    return false;
  }
}

}  // namespace mervalox::apps
