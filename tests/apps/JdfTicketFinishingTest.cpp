// Finishing settings that each make sense but not together, and the values no finisher takes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "JdfTicketEncoder.h"
#include "TicketJobs.h"

namespace {

using mervalox::testing::ExampleEncoder;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettings;

struct Refused {
  const char* name;
  std::function<void(TicketSettings&)> settings;
  std::string reason;
};

void ExpectRefusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    TicketSettings settings;
    c.settings(settings);
    std::string out;
    EXPECT_FALSE(ExampleEncoder().Encode("report.pdf", settings, out)) << c.name;
    EXPECT_EQ(out, c.reason) << c.name;
  }
}

TEST(JdfTicketFinishingTest, RefusesNumberUpItCannotLayOut) {
  ExpectRefusals({
      {"N-up with a booklet",
       [](TicketSettings& s) {
         s.booklet = true;
         s.numberUp = 2;
       },
       std::string(mervalox::apps::kNumberUpBooklet)},
      {"3 up", [](TicketSettings& s) { s.numberUp = 3; },
       "number up 3 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {"0 up", [](TicketSettings& s) { s.numberUp = 0; },
       "number up 0 is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side"},
      {"an order from another version",
       [](TicketSettings& s) {
         s.numberUp = 4;
         s.numberUpOrder = static_cast<NUpOrder>(9);
       },
       "number-up order 9 is not a known value"},
  });
}

}  // namespace
