// The pages of a job, from the ranges a user writes to the lists JDF carries.
#include "TicketPages.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

#include "TicketText.h"

namespace mervalox::apps::ticket {

PageSelection ZeroBasedPages(std::string_view ranges) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  const auto bad = [&](const std::string& why) {
    Refuse("page range " + Quoted(ranges) + " " + why + "; write it as in 1-3,7,10-12");
  };
  PageSelection selection;
  std::string& out = selection.zeroBased;
  std::vector<std::pair<std::int64_t, std::int64_t>> listed;
  std::size_t i = 0;
  const auto skipBlanks = [&] {
    while (i < ranges.size() && isBlank(ranges[i])) ++i;
  };
  const auto readPage = [&]() -> std::int64_t {
    skipBlanks();
    const std::size_t start = i;
    while (i < ranges.size() && ranges[i] >= '0' && ranges[i] <= '9') ++i;
    if (i == start) bad("does not parse");
    std::int64_t page = 0;
    const auto [ptr, ec] = std::from_chars(ranges.data() + start, ranges.data() + i, page);
    if (ec != std::errc() || ptr != ranges.data() + i || page > kMaxPage)
      bad("has a page number above " + std::to_string(kMaxPage));
    if (page == 0) bad("has page 0, but pages count from 1");
    skipBlanks();
    return page;
  };
  // The last page of a range that runs to the end, above any page a user can name.
  constexpr std::int64_t kToTheEnd = std::numeric_limits<std::int64_t>::max();
  while (true) {
    const std::int64_t first = readPage();
    std::int64_t last = first;
    if (i < ranges.size() && ranges[i] == '-') {
      ++i;
      skipBlanks();
      if (i == ranges.size() || ranges[i] == ',') {
        last = kToTheEnd;
        selection.toTheEnd = true;
      } else {
        last = readPage();
        if (last < first) bad("is reversed");
      }
    }
    listed.emplace_back(first, last);
    if (last != kToTheEnd) selection.count += last - first + 1;
    if (!out.empty()) out += ' ';
    out += FormatNumber(first - 1);
    if (last == kToTheEnd)
      out += " ~ -1";
    else if (last != first)
      out += " ~ " + FormatNumber(last - 1);
    // Checked as it grows, so a huge list is refused before it costs much.
    if (out.size() > kStringMax)
      Refuse("page range " + Quoted(ranges) + " lists too many ranges: a ticket holds at most " +
             std::to_string(kStringMax) + " characters of them");
    if (i == ranges.size()) break;
    if (ranges[i] != ',') bad("does not parse");
    ++i;
  }
  // In order of their first pages, a range that starts within the pages before it repeats its
  // first page; the first such is the lowest page listed twice.
  std::sort(listed.begin(), listed.end());
  std::int64_t reached = 0;
  for (const auto& [first, last] : listed) {
    if (first <= reached)
      Refuse("page range " + Quoted(ranges) + " lists page " + FormatNumber(first) +
             " twice; name each page once");
    reached = std::max(reached, last);
  }
  return selection;
}

std::string Shifted(const std::string& ranges, int by) {
  std::istringstream in(ranges);
  std::string out;
  for (std::string word; in >> word;) {
    if (!out.empty()) out += ' ';
    out += word == "~" ? word : FormatNumber(std::stoll(word) + by);
  }
  return out;
}

}  // namespace mervalox::apps::ticket
