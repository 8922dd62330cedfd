#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "JdfTicketEncoder.h"

namespace mervalox::testing {

using quorl::iface::pallondra::TicketSettings;

// An XPath expression over a ticket and the text it must give.
using Expectation = std::pair<const char*, const char*>;

// A print job as users send them, and what its ticket must say.
struct TicketJob {
  const char* name;
  std::function<void(TicketSettings&)> settings;  // over the defaults
  std::vector<Expectation> expect;
  std::string document = "report.pdf";
};

// The jobs of the suite: every kind of job the encoder writes tickets for.
const std::vector<TicketJob>& TicketJobs();
const TicketJob* FindTicketJob(const std::string& name);

// The time and random bits the example encoder writes every ticket with.
inline constexpr const char* kExampleTimeStamp = "2026-12-23T14:15:30Z";
inline constexpr std::uint64_t kExampleRandom = 0x3f9a2c1d7b4e8a60;
// An encoder whose clock and random source are fixed, so its tickets are exact.
apps::JdfTicketEncoder ExampleEncoder();

// The ticket of `job` from the example encoder; a refusal comes back as its reason.
std::string ExampleTicket(const TicketJob& job, bool* encoded = nullptr);

// `markdown` with the block after each "<!-- ticket: NAME -->" line (a fenced ```xml block)
// replaced by the example ticket of job NAME. Names no job knows are listed in `unknown`.
std::string WithExampleTickets(const std::string& markdown, std::vector<std::string>& unknown);

}  // namespace mervalox::testing
