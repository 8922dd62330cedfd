// How the pages lie on the sheets: sides, N-up, and a cover and inserts on stock of their own.
#include "TicketLayout.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "ResolvedTicket.h"
#include "TicketMedia.h"
#include "TicketPages.h"
#include "TicketRefusals.h"
#include "TicketText.h"

namespace mervalox::apps::ticket {

using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::TicketSettings;

// JDF flips a sheet about its own axes, X along its width: the long edges of a portrait sheet
// run along Y, so turning it on them flips it about Y; those of a landscape sheet run along X.
const char* TwoSidedFlip(bool onLongEdge, double width, double height) {
  const bool landscape = width > height;
  return onLongEdge != landscape ? "TwoSidedFlipY" : "TwoSidedFlipX";
}

std::string BookletCounts(std::int64_t count) {
  const std::int64_t below = count / 4 * 4;
  return below == 0 ? std::string("4") : FormatNumber(below) + " or " + FormatNumber(below + 4);
}

// Several pages to a side, in a grid that suits the sheet: the longer side of the sheet holds
// the more of them, as print drivers lay them out (2-up on a portrait sheet stacks two turned
// pages, on a landscape sheet sets them side by side).
void ResolveNumberUp(const TicketSettings& s, double width, double height, Ticket& t) {
  struct Grid {
    std::int32_t count;
    int longer, shorter;
  };
  constexpr std::array kGrids{Grid{2, 2, 1}, Grid{4, 2, 2}, Grid{6, 3, 2},
                              Grid{8, 4, 2}, Grid{9, 3, 3}, Grid{16, 4, 4}};
  if (s.numberUp == 1) return;
  const auto grid =
      std::find_if(kGrids.begin(), kGrids.end(), [&](const Grid& g) { return g.count == s.numberUp; });
  if (grid == kGrids.end())
    Refuse("number up " + std::to_string(s.numberUp) + " is not one of 1, 2, 4, 6, 8, 9 or 16 pages a side");
  if (t.booklet) Refuse(std::string(kNumberUpBooklet));
  const bool landscape = width > height;
  const int columns = landscape ? grid->longer : grid->shorter;
  const int rows = landscape ? grid->shorter : grid->longer;
  t.numberUp = FormatNumber(columns) + " " + FormatNumber(rows);
  // Y runs up the sheet: a first character varies fastest; X/x across, y down, Z from side to side.
  switch (s.numberUpOrder) {
    case NUpOrder::LeftToRightTopToBottom:
      t.presentationDirection = "XyZ";
      break;
    case NUpOrder::RightToLeftTopToBottom:
      t.presentationDirection = "xyZ";
      break;
    case NUpOrder::TopToBottomLeftToRight:
      t.presentationDirection = "yXZ";
      break;
    case NUpOrder::TopToBottomRightToLeft:
      t.presentationDirection = "yxZ";
      break;
  }
  if (t.presentationDirection == nullptr)
    Refuse("number-up order " + std::to_string(static_cast<int>(s.numberUpOrder)) + " is not a known value");
}

// A cover is the outer sheet of a booklet, or the first and last sheet of a stapled set: the
// first two and the last two pages printed. Pages the document does not give it, the inside of a
// cover printed outside only or a blank cover, are blank pages the ticket adds around the
// document's, so that the cover's pages are always those. Inserts are pages of the document
// printed on their own stock. Each stock is a Media of its own, chosen for its pages by a
// partition of DigitalPrintingParams, as the Integrated Digital Printing examples choose a
// cover's media.
void ResolveCoverAndInserts(const TicketSettings& s, Ticket& t) {
  const bool twoSided = t.booklet || s.sides != Sides::OneSided;
  int blanksBefore = 0;
  switch (s.cover) {
    case CoverPrinting::None:
      break;
    case CoverPrinting::OutsideOnly:
      blanksBefore = 1;
      t.runs = {{"FrontCover", "0"},
                {"FrontCoverInside", "", 1},
                {"Body", "1 ~ -2"},
                {"BackCoverInside", "", 1},
                {"BackCover", "-1"}};
      break;
    case CoverPrinting::BothSides:
      break;
    case CoverPrinting::Blank:
      blanksBefore = 2;
      t.runs = {{"FrontCover", "", 2}, {"Body", "0 ~ -1"}, {"BackCover", "", 2}};
      break;
    default:
      Refuse("cover " + std::to_string(static_cast<int>(s.cover)) + " is not a known value");
  }
  if (s.cover != CoverPrinting::None) {
    if (!t.booklet && !t.stapling && !t.perfectBound) Refuse(std::string(kCoverUnbound));
    if (!twoSided) Refuse(std::string(kCoverOneSided));
    if (!t.numberUp.empty()) Refuse(std::string(kCoverNumberUp));
    // A blank cover takes none of the document's pages: its body is the pages chosen.
    if (!t.pages.empty() && s.cover != CoverPrinting::Blank) Refuse(std::string(kCoverPageRanges));
    if (s.cover == CoverPrinting::Blank && !t.pages.empty()) t.runs[1].pages = t.pages;
    t.coverStock = ResolveStock("cover", s.coverStock);
    t.coverPages = "0 ~ 1 -2 ~ -1";
    const unsigned limits = t.coverStock.Limits();
    // A booklet's cover shows one side of its sheet outside; a stapled set's back cover shows the
    // back of its sheet.
    const bool printedOnOneSide =
        s.cover == CoverPrinting::Blank || (s.cover == CoverPrinting::OutsideOnly && t.booklet);
    if ((limits & kOneSided) != 0 && !printedOnOneSide)
      Refuse("cover media type " + Quoted(s.coverStock.mediaType) + " prints on one side only, but " +
             (t.booklet ? "a cover printed on both sides" : "a stapled set's cover printed") +
             " needs both; choose another stock");
    CheckStockLimits("cover", s.coverStock, t.coverStock, t);
  } else if (!(s.coverStock == quorl::iface::pallondra::Stock{})) {
    Refuse(std::string(kCoverStockWithoutCover));
  }

  CheckText("the insert pages", s.insertPages);
  if (s.insertPages.empty()) {
    if (!(s.insertStock == quorl::iface::pallondra::Stock{})) Refuse(std::string(kInsertStockWithoutPages));
    return;
  }
  if (t.booklet) Refuse(std::string(kInsertsInBooklet));
  if (!t.numberUp.empty()) Refuse(std::string(kInsertsNumberUp));
  const PageSelection inserts = ZeroBasedPages(s.insertPages);
  // Past a cover the document's pages stand after the blank ones the ticket adds, and a range to
  // the end would reach into the back cover.
  if (inserts.toTheEnd && s.cover != CoverPrinting::None) Refuse(std::string(kInsertsIntoTheCover));
  // The ranges of the list, first and last page; a last page of -1 runs to the end.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  {
    std::istringstream in(inserts.zeroBased);
    const std::vector<std::string> words{std::istream_iterator<std::string>(in),
                                         std::istream_iterator<std::string>()};
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::int64_t first = std::stoll(words[k]);
      const bool range = k + 2 < words.size() && words[k + 1] == "~";
      ranges.emplace_back(first, range ? std::stoll(words[k + 2]) : first);
      if (range) k += 2;
    }
  }
  // The document's first page, or its first two, are on a printed cover.
  const std::int64_t onTheCover = s.cover == CoverPrinting::BothSides     ? 2
                                  : s.cover == CoverPrinting::OutsideOnly ? 1
                                                                          : 0;
  for (const auto& [first, last] : ranges) {
    if (first < onTheCover) Refuse("insert page " + FormatNumber(first + 1) + std::string(kInsertOnTheCover));
    // Insert pages count the pages printed: with page ranges that name them all, no further.
    if (t.printedPages && std::max(first, last) + 1 > *t.printedPages)
      Refuse("insert page " + FormatNumber(std::max(first, last) + 1) + " is past the " +
             FormatNumber(*t.printedPages) + " pages printed; insert pages count the pages printed, from 1");
    // Printed on both sides, each sheet carries two pages one after the other, counted among
    // those printed: an insert is whole sheets.
    const std::int64_t printedFirst = first + blanksBefore;
    if (twoSided && (printedFirst % 2 != 0 || (last != -1 && (last - first) % 2 != 1))) {
      // The sheet that holds the range's first page, in the pages of the document.
      const std::int64_t sheetFirst = printedFirst - printedFirst % 2 - blanksBefore + 1;
      Refuse("insert pages " + Quoted(s.insertPages) +
             " are not whole sheets: printed on both sides, a sheet "
             "carries pages " +
             FormatNumber(sheetFirst) + "-" + FormatNumber(sheetFirst + 1) + " here" +
             std::string(kInsertsNotWholeSheets));
    }
  }
  t.insertStock = ResolveStock("insert", s.insertStock);
  const unsigned insertLimits = t.insertStock.Limits();
  if ((insertLimits & kOneSided) != 0 && twoSided)
    Refuse("insert media type " + Quoted(s.insertStock.mediaType) +
           " prints on one side only; a two-sided job cannot use it");
  CheckStockLimits("insert", s.insertStock, t.insertStock, t);
  t.insertPages = Shifted(inserts.zeroBased, blanksBefore);
}

}  // namespace mervalox::apps::ticket
