// The pages of a job: ranges as a user writes them ("1-3,7,10-"), checked and turned into the
// zero-based lists JDF carries.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace mervalox::apps::ticket {

// The largest page number a user may write; zero-based it still fits a 32-bit integer.
constexpr std::int64_t kMaxPage = std::numeric_limits<std::int32_t>::max();

// Pages a user chose, checked: in the ticket's terms, and how many there are.
struct PageSelection {
  std::string zeroBased;  // a JDF IntegerRangeList
  std::int64_t count = 0;
  bool toTheEnd = false;  // a range runs to the last page, so `count` is only of the others
};

// "1-3,7,10-12" (one-based, as a user writes them) → "0 ~ 2 6 9 ~ 11" (a JDF IntegerRangeList).
// "10-" runs to the last page: JDF counts -1 as the last, so it becomes "9 ~ -1". The ranges
// may come in any order, as the pages are to be printed, but no page twice. Refuses a list that
// does not parse, with the reason.
PageSelection ZeroBasedPages(std::string_view ranges);

// `ranges`, a JDF IntegerRangeList of pages from the first, with every page moved `by` on.
std::string Shifted(const std::string& ranges, int by);

}  // namespace mervalox::apps::ticket
