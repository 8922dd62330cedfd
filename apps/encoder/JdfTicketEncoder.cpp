#include "JdfTicketEncoder.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "DocumentUri.h"

namespace mervalox::apps {
namespace {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

constexpr const char* kJdfNamespace = "http://www.CIP4.org/JDFSchema_1_1";
constexpr const char* kAgentVersion = MERVALOX_VERSION;

// Length limits of the JDF simple types the ticket's texts land in, in characters.
constexpr std::size_t kShortStringMax = 63;  // JobID
constexpr std::size_t kStringMax = 1023;     // DescriptiveName, and the page list
constexpr std::size_t kNmTokenMax = 63;      // OutputBin, MediaTypeDetails
constexpr std::size_t kUrlMax = 4095;        // FileSpec/@URL

// The largest page number a user may write; zero-based it still fits a 32-bit integer.
constexpr std::int64_t kMaxPage = std::numeric_limits<std::int32_t>::max();

struct NamedSize {
  const char* name;
  MediaSize size;
};

// ISO sizes are rounded to a thousandth of a point, as print drivers write them.
constexpr std::array kMediaSizes{
    NamedSize{"A3", {841.89, 1190.551}}, NamedSize{"A4", {595.276, 841.89}},
    NamedSize{"A5", {419.528, 595.276}}, NamedSize{"A6", {297.638, 419.528}},
    NamedSize{"B4", {708.661, 1000.63}}, NamedSize{"B5", {498.898, 708.661}},
    NamedSize{"Letter", {612, 792}},     NamedSize{"Legal", {612, 1008}},
    NamedSize{"Tabloid", {792, 1224}},   NamedSize{"Ledger", {1224, 792}},
    NamedSize{"Executive", {522, 756}},  NamedSize{"Statement", {396, 612}},
};

// Why the settings were refused; caught in Encode and turned into the one-line reason.
struct Refusal {
  std::string reason;
};

[[noreturn]] void Refuse(std::string reason) { throw Refusal{std::move(reason)}; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at `i`, strictly (no overlong forms, no surrogates, nothing above
// U+10FFFF). Returns false for a malformed sequence.
bool NextCodePoint(std::string_view text, std::size_t& i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  char32_t min;
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (text.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += length;
  return true;
}

// The characters an XML 1.0 document can carry at all, escaped or not.
bool IsXmlChar(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Checks that `text` is UTF-8 that XML can carry and returns its length in characters.
std::size_t CheckText(std::string_view field, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!NextCodePoint(text, i, cp))
      Refuse(std::string(field) + " is not valid UTF-8 (at byte " + std::to_string(at) + ")");
    if (!IsXmlChar(cp)) {
      std::ostringstream reason;
      reason << field << " holds the control character U+" << std::hex << std::uppercase
             << static_cast<std::uint32_t>(cp) << ", which XML cannot carry (at byte " << std::dec << at
             << ")";
      Refuse(reason.str());
    }
  }
  return count;
}

void CheckText(std::string_view field, std::string_view text, std::size_t maxCharacters) {
  const std::size_t length = CheckText(field, text);
  if (length > maxCharacters)
    Refuse(std::string(field) + " is " + std::to_string(length) + " characters long; at most " +
           std::to_string(maxCharacters) + " fit a ticket");
}

// The controls that reorder text as it is shown: a name holding one can show a different name
// ("report\u202Efdp.exe" shows as "reportexe.pdf").
bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// Refuses a name, already checked by CheckText, that holds a bidirectional control.
void CheckName(std::string_view field, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!NextCodePoint(text, i, cp)) return;
    if (IsBidiControl(cp)) {
      std::ostringstream reason;
      reason << field << " holds the bidirectional control U+" << std::hex << std::uppercase
             << static_cast<std::uint32_t>(cp) << std::dec << " (at byte " << at << "), "
             << kBidiControlInName;
      Refuse(reason.str());
    }
  }
}

// What front ends can put in a file name and show as it is: ASCII letters and digits, then also
// '-', '_' and '.'; a leading '.' or '-' would make a hidden file or an option.
bool IsJobIdToken(std::string_view text) {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || !alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A user's text quoted inside a reason: on one line, and short.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMaxQuoted = 40;
  std::size_t end = std::min(text.size(), kMaxQuoted);
  // Cut between characters, never inside one.
  while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string quoted = "'";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    quoted += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  if (end < text.size()) quoted += "...";
  return quoted + "'";
}

// One word of ASCII name characters: what an NMTOKEN attribute carries with its meaning intact.
bool IsAsciiNmToken(std::string_view text) {
  if (text.empty() || text.size() > kNmTokenMax) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Writes numbers with '.' whatever the locale, in the shortest form that reads back the same.
template <typename Number>
std::string FormatNumber(Number value) {
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) throw std::logic_error("a number did not fit its buffer");
  return std::string(buffer.data(), end);
}

// Pages a user chose, checked: in the ticket's terms, and how many there are.
struct PageSelection {
  std::string zeroBased;  // a JDF IntegerRangeList
  std::int64_t count = 0;
  bool toTheEnd = false;  // a range runs to the last page, so `count` is only of the others
};

// "1-3,7,10-12" (one-based, as a user writes them) → "0 ~ 2 6 9 ~ 11" (a JDF IntegerRangeList).
// "10-" runs to the last page: JDF counts -1 as the last, so it becomes "9 ~ -1". The ranges
// may come in any order, as the pages are to be printed, but no page twice.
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

double CheckLength(const char* field, double value) {
  if (!std::isfinite(value) || value < 0)
    Refuse(std::string(field) + " " + FormatNumber(value) + " is not a finite number of at least 0");
  return value;
}

// How a staple position is written: the stitcher puts one staple in the upper-left corner, or
// two along the left edge, of the sheets as they lie in it, so the sheets are turned to bring
// the wanted corner or edge there. JDF turns counter-clockwise: Rotate90 brings the top edge to
// the left.
struct Stapling {
  const char* stitchType;
  int numberOfStitches;
  const char* orientation;  // of the sheets as they reach the stitcher
};

constexpr std::array<const char*, 4> kQuarterTurns{"Rotate0", "Rotate90", "Rotate180", "Rotate270"};

// The stitcher holds a sheet upright, a long edge at its left. A landscape sheet's coordinates
// (X along its long edge, as its Dimension says) lie a quarter turn from that, its top at the
// stitcher's left, so every turn is a quarter further clockwise: three more counter-clockwise.
// docs/jdf-tickets.md works this through.
std::optional<Stapling> StaplingFor(StaplePosition position, bool landscape) {
  const int fromSheet = landscape ? 3 : 0;
  const auto turned = [&](const char* stitchType, int stitches, int quarters) {
    return Stapling{stitchType, stitches, kQuarterTurns[(quarters + fromSheet) % 4]};
  };
  switch (position) {
    case StaplePosition::TopLeft:
      return turned("Corner", 1, 0);
    case StaplePosition::TopRight:
      return turned("Corner", 1, 1);
    case StaplePosition::BottomRight:
      return turned("Corner", 1, 2);
    case StaplePosition::BottomLeft:
      return turned("Corner", 1, 3);
    case StaplePosition::DualLeft:
      return turned("Side", 2, 0);
    case StaplePosition::DualTop:
      return turned("Side", 2, 1);
    case StaplePosition::None:
      break;
  }
  return std::nullopt;
}

// Drivers round ISO sizes to whole points (595 x 842 for A4); closer than this is the same sheet.
constexpr double kSizeTolerancePoints = 1;

// Whether a sheet of `width` by `height` is `size`, either way round.
bool IsSize(MediaSize size, double width, double height) {
  const auto near = [](double a, double b) { return std::abs(a - b) <= kSizeTolerancePoints; };
  return (near(width, size.widthPoints) && near(height, size.heightPoints)) ||
         (near(width, size.heightPoints) && near(height, size.widthPoints));
}

// What a stock cannot go through, as MediaKind::limits.
constexpr unsigned kOneSided = 1;  // nothing prints on its back, so no booklet either
constexpr unsigned kNoBooklet = 2;
constexpr unsigned kNoStaple = 4;

// What a media type word tells the ticket. Words are matched without regard to case, blanks,
// '-' or '_'; the MediaType values JDF defines match themselves.
struct MediaKind {
  const char* word;
  const char* mediaType;  // nullptr: unstated
  const char* stockType = nullptr;
  const char* details = nullptr;   // MediaTypeDetails
  const char* coatings = nullptr;  // FrontCoatings and BackCoatings: paper coated alike on both
  unsigned limits = 0;
};

constexpr std::array kMediaKinds{
    MediaKind{"paper", "Paper"},
    MediaKind{"plain", "Paper"},
    MediaKind{"bond", "Paper", "Bond"},
    MediaKind{"offset", "Paper", "Offset"},
    MediaKind{"text", "Paper", "Text"},
    MediaKind{"index", "Paper", "Index"},
    MediaKind{"bristol", "Paper", "Bristol"},
    MediaKind{"newsprint", "Paper", "Newsprint"},
    MediaKind{"tag", "Paper", "Tag"},
    MediaKind{"cover", "Paper", "Cover"},
    MediaKind{"coverstock", "Paper", "Cover"},
    MediaKind{"card", "Paper", "Cover"},
    MediaKind{"cardstock", "Paper", "Cover"},
    // A coating or its absence is a property of the paper's surface, not a kind of stock.
    MediaKind{"coated", "Paper", nullptr, nullptr, "Coated"},
    MediaKind{"uncoated", "Paper", nullptr, nullptr, "None"},
    MediaKind{"gloss", "Paper", nullptr, nullptr, "Glossy"},
    MediaKind{"glossy", "Paper", nullptr, nullptr, "Glossy"},
    MediaKind{"matt", "Paper", nullptr, nullptr, "Matte"},
    MediaKind{"matte", "Paper", nullptr, nullptr, "Matte"},
    MediaKind{"silk", "Paper", nullptr, nullptr, "Satin"},
    MediaKind{"satin", "Paper", nullptr, nullptr, "Satin"},
    // An envelope is printed on its face and closed, never bound.
    MediaKind{"envelope", "Paper", nullptr, "Envelope", nullptr, kOneSided | kNoStaple},
    MediaKind{"envelopes", "Paper", nullptr, "Envelope", nullptr, kOneSided | kNoStaple},
    // A tab sheet's tab stands out of its edge, which a fold through the middle would bury.
    MediaKind{"tab", "Paper", nullptr, "PreCutTabs", nullptr, kNoBooklet},
    MediaKind{"tabs", "Paper", nullptr, "PreCutTabs", nullptr, kNoBooklet},
    // Label sheets are peeled, so a staple would only pin the labels to each other.
    MediaKind{"label", "SelfAdhesive", nullptr, "Labels", nullptr, kOneSided | kNoStaple},
    MediaKind{"labels", "SelfAdhesive", nullptr, "Labels", nullptr, kOneSided | kNoStaple},
    MediaKind{"transparency", "Transparency", nullptr, nullptr, nullptr, kOneSided},
    MediaKind{"transparencies", "Transparency", nullptr, nullptr, nullptr, kOneSided},
    MediaKind{"Blanket", "Blanket"},
    MediaKind{"CorrugatedBoard", "CorrugatedBoard"},
    MediaKind{"Disc", "Disc"},
    MediaKind{"EndBoard", "EndBoard"},
    MediaKind{"EmbossingFoil", "EmbossingFoil"},
    MediaKind{"Film", "Film"},
    MediaKind{"Foil", "Foil"},
    MediaKind{"GravureCylinder", "GravureCylinder"},
    MediaKind{"ImagingCylinder", "ImagingCylinder"},
    MediaKind{"LaminatingFoil", "LaminatingFoil"},
    MediaKind{"MountingTape", "MountingTape"},
    MediaKind{"Other", "Other"},
    MediaKind{"Plate", "Plate"},
    MediaKind{"Screen", "Screen"},
    MediaKind{"SelfAdhesive", "SelfAdhesive", nullptr, nullptr, nullptr, kOneSided | kNoStaple},
    MediaKind{"Sleeve", "Sleeve"},
    MediaKind{"ShrinkFoil", "ShrinkFoil"},
    MediaKind{"Synthetic", "Synthetic"},
    MediaKind{"Textile", "Textile"},
    MediaKind{"Unknown", "Unknown"},
    MediaKind{"Vinyl", "Vinyl"},
};

// Lower case, without blanks, '-' and '_': "Cover-Stock" and "cover stock" are one word.
std::string MediaWord(std::string_view text) {
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return word;
}

const MediaKind* FindMediaKind(std::string_view mediaType) {
  const std::string word = MediaWord(mediaType);
  for (const MediaKind& kind : kMediaKinds) {
    if (MediaWord(kind.word) == word) return &kind;
  }
  return nullptr;
}

// JDF flips a sheet about its own axes, X along its width: the long edges of a portrait sheet
// run along Y, so turning it on them flips it about Y; those of a landscape sheet run along X.
const char* TwoSidedFlip(bool onLongEdge, double width, double height) {
  const bool landscape = width > height;
  return onLongEdge != landscape ? "TwoSidedFlipY" : "TwoSidedFlipX";
}

// Everything the ticket says, checked and turned into JDF terms before a node is made.
struct Ticket {
  DocumentUri document;
  std::string mimeType;
  std::string pages;  // empty: every page
  std::string jobId;  // empty: one is made
  std::string descriptiveName;
  std::int32_t copies = 1;
  std::string sizeName;
  std::string dimension;
  const MediaKind* mediaKind = nullptr;
  std::string mediaTypeDetails;  // of a media type word that names no kind
  std::string weight;            // empty: unstated
  const char* sides = nullptr;
  const char* colorModel = nullptr;
  const char* collate = nullptr;
  std::string outputBin;
  std::optional<Stapling> stapling;  // empty: not stapled
  bool booklet = false;
  std::string numberUp;                         // columns and rows; empty: one page a side
  const char* presentationDirection = nullptr;  // the order of the pages on a side
  // The trimmed product, width and height in points; empty: not trimmed.
  std::string finishedWidth, finishedHeight;
  // The page boxes of a document with bleed; empty: none stated.
  std::string sourceTrimBox, sourceBleedBox;
  const char* holeType = nullptr;           // empty: no holes
  const char* holeOrientation = nullptr;    // of the sheets as they reach the punch
  const char* flatFold = nullptr;           // FoldCatalog of flat sheets; empty: not folded
  const char* foldOrientation = nullptr;    // of the sheets as they reach the folder
  std::string customerName, customerJobId;  // empty: unstated
  std::string deadline;                     // a JDF dateTime; empty: none
  std::string priority;                     // empty: the ordinary 50
  std::string operatorNote;
  // The stock of a cover or of inserts, in JDF terms; `used` false: none.
  struct Stock {
    bool used = false;
    const MediaKind* kind = nullptr;
    std::string details;  // of a media type word that names no kind
    std::string weight;   // empty: unstated
  };
  Stock coverStock, insertStock;
  // The runs the press prints in order, when a cover takes blank pages beside the document's:
  // each either pages of the document (a JDF IntegerRangeList) or a count of blank pages.
  struct Run {
    const char* name;
    std::string pages;  // of the document; empty: blank pages
    int blankPages = 0;
  };
  std::vector<Run> runs;    // empty: the document as it is
  std::string coverPages;   // the cover's pages among those printed
  std::string insertPages;  // the inserts' pages among those printed
};

std::string MimeTypeOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos) return {};
  const std::string_view extension = url.substr(dot + 1);
  if (EqualIgnoringCase(extension, "pdf")) return "application/pdf";
  if (EqualIgnoringCase(extension, "ps")) return "application/postscript";
  return {};
}

// The nearest page counts a booklet can have: "8 or 12", or "4".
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

// Trimming to the finished size comes last, after stitching and folding, as a booklet's face
// trim does; it can only take paper away from the product it is given.
void ResolveTrimming(const TicketSettings& s, double width, double height, Ticket& t) {
  const double finishedWidth = CheckLength("the finished width", s.finishedWidthPoints);
  const double finishedHeight = CheckLength("the finished height", s.finishedHeightPoints);
  const double bleed = CheckLength("the bleed", s.bleedPoints);
  if (finishedWidth == 0 && finishedHeight == 0) {
    if (bleed > 0) Refuse(std::string(kBleedWithoutFinishedSize));
    return;
  }
  if (finishedWidth == 0 || finishedHeight == 0) Refuse(std::string(kHalfAFinishedSize));
  if (!t.numberUp.empty()) Refuse(std::string(kNumberUpTrimmed));
  if (s.fold != Fold::None) Refuse(std::string(kFoldTrimmed));
  // A folded booklet is half the sheet's long side wide and its short side high: its pages sit
  // two across the sheet, whichever way the media's Dimension is written.
  const double productWidth = t.booklet ? std::max(width, height) / 2 : width;
  if (t.booklet) height = std::min(width, height);
  const char* product = t.booklet ? "booklet" : "sheet";
  const auto size = [](double w, double h) { return FormatNumber(w) + " x " + FormatNumber(h); };
  if (finishedWidth > productWidth || finishedHeight > height)
    Refuse("the finished size " + size(finishedWidth, finishedHeight) + " is larger than the " +
           size(productWidth, height) + " " + product +
           " it is trimmed from; a trim cannot be less than zero");
  if (finishedWidth + 2 * bleed > productWidth || finishedHeight + 2 * bleed > height)
    Refuse("the finished size " + size(finishedWidth, finishedHeight) + " with a bleed of " +
           FormatNumber(bleed) + " on each edge does not fit the " + size(productWidth, height) + " " +
           product);
  t.finishedWidth = FormatNumber(finishedWidth);
  t.finishedHeight = FormatNumber(finishedHeight);
  // Sums of lengths are written to a thousandth of a point, as the sizes are.
  const auto point = [](double length) { return FormatNumber(std::round(length * 1000) / 1000); };
  if (bleed > 0) {
    // The document's pages are the finished page with the bleed on every edge, as print-ready
    // files are made; the trim box lies the bleed inside them.
    t.sourceBleedBox = "0 0 " + point(finishedWidth + 2 * bleed) + " " + point(finishedHeight + 2 * bleed);
    t.sourceTrimBox = point(bleed) + " " + point(bleed) + " " + point(finishedWidth + bleed) + " " +
                      point(finishedHeight + bleed);
  }
}

// Holes go along the left edge of the sheets, where a binder takes them. The punch, like the
// stitcher, holds a sheet upright with a long edge at its left, so a landscape sheet turns as it
// does for two staples along its left edge.
void ResolveHoles(const TicketSettings& s, double width, double height, Ticket& t) {
  switch (s.holes) {
    case HolePattern::None:
      return;
    case HolePattern::Iso2:
      t.holeType = "R2m-ISO";
      break;
    case HolePattern::Iso4:
      t.holeType = "R4m-DIN-A4";
      break;
    case HolePattern::Us2:
      t.holeType = "R2i-US-a";
      break;
    case HolePattern::Us3:
      t.holeType = "R3i-US";
      break;
    case HolePattern::Us4:
      t.holeType = "R4i-US";
      break;
  }
  if (t.holeType == nullptr)
    Refuse("hole pattern " + std::to_string(static_cast<int>(s.holes)) + " is not a known value");
  if (t.booklet) Refuse(std::string(kHolesBooklet));
  if (s.fold != Fold::None) Refuse(std::string(kHolesFolded));
  t.holeOrientation = width > height ? "Rotate270" : "Rotate0";
}

// Flat sheets are folded as letters are, the folds parallel to their short edges. The fold
// catalog folds parallel to Y, so a portrait sheet turns a quarter to bring its long side along
// X. A stapled set is stapled first and folded as one.
void ResolveFold(const TicketSettings& s, double width, double height, Ticket& t) {
  switch (s.fold) {
    case Fold::None:
      return;
    case Fold::Half:
      t.flatFold = "F4-1";
      break;
    case Fold::Letter:
      t.flatFold = "F6-1";
      break;
    case Fold::Z:
      t.flatFold = "F6-7";
      break;
  }
  if (t.flatFold == nullptr)
    Refuse("fold " + std::to_string(static_cast<int>(s.fold)) + " is not a known value");
  if (t.booklet) Refuse(std::string(kFoldBooklet));
  const bool landscape = width > height;
  // Two staples along a long edge would lie across the folds.
  if ((s.staple == StaplePosition::DualLeft && !landscape) ||
      (s.staple == StaplePosition::DualTop && landscape))
    Refuse(std::string(kFoldAcrossStaples));
  t.foldOrientation = landscape ? "Rotate0" : "Rotate90";
}

// A time as JDF's dateTime writes it, to the second, in UTC ("Z") or with an offset from it.
bool IsDateTime(std::string_view text) {
  // 2027-01-15T17:00:00Z or 2027-01-15T18:00:00+01:00
  if (text.size() != 20 && text.size() != 25) return false;
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      value = value * 10 + (text[k] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) ||
      text[16] != ':' || !digits(17, 2, second))
    return false;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // XML Schema has no year 0.
  if (year == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  if (text.size() == 20) return text[19] == 'Z';
  int offsetHours, offsetMinutes;
  return (text[19] == '+' || text[19] == '-') && digits(20, 2, offsetHours) && text[22] == ':' &&
         digits(23, 2, offsetMinutes) && offsetMinutes <= 59 && offsetHours * 60 + offsetMinutes <= 14 * 60;
}

// Who the job is for and when it is due: texts an operator reads on a screen.
void ResolveWhoAndWhen(const TicketSettings& s, Ticket& t) {
  CheckText("the customer name", s.customerName, kStringMax);
  CheckName("the customer name", s.customerName);
  t.customerName = s.customerName;
  CheckText("the customer job id", s.customerJobId, kShortStringMax);
  CheckName("the customer job id", s.customerJobId);
  t.customerJobId = s.customerJobId;
  CheckText("the deadline", s.deadline);
  if (!s.deadline.empty() && !IsDateTime(s.deadline))
    Refuse("deadline " + Quoted(s.deadline) +
           " is not a time as in 2027-01-15T17:00:00Z or 2027-01-15T18:00:00+01:00");
  t.deadline = s.deadline;
  if (s.priority < 0 || s.priority > 100)
    Refuse("priority " + std::to_string(s.priority) + " is not one of 0 (lowest) to 100 (most urgent)");
  if (s.priority != TicketSettings{}.priority) t.priority = FormatNumber(s.priority);
  CheckText("the operator note", s.operatorNote, kStringMax);
  t.operatorNote = s.operatorNote;
}

// A cover's or an insert's stock, checked as the job's media type and weight are.
Ticket::Stock ResolveStock(const char* what, const quorl::iface::pallondra::Stock& stock) {
  Ticket::Stock terms;
  terms.used = true;
  const std::string field = std::string("the ") + what + " media type";
  CheckText(field, stock.mediaType);
  if (!stock.mediaType.empty()) {
    terms.kind = FindMediaKind(stock.mediaType);
    if (terms.kind == nullptr) {
      if (!IsAsciiNmToken(stock.mediaType))
        Refuse(std::string(what) + " media type " + Quoted(stock.mediaType) +
               " must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long");
      terms.details = stock.mediaType;
    }
  }
  const double weight = CheckLength((std::string("the ") + what + " weight").c_str(), stock.weightGsm);
  if (weight > 0) terms.weight = FormatNumber(weight);
  return terms;
}

// Refuses a cover's or an insert's stock that the job's stapling or booklet cannot take.
void CheckStockLimits(const char* what, const quorl::iface::pallondra::Stock& stock,
                      const Ticket::Stock& terms, const Ticket& t) {
  const unsigned limits = terms.kind != nullptr ? terms.kind->limits : 0;
  if ((limits & kNoStaple) != 0 && (t.stapling || t.booklet))
    Refuse(std::string(what) + " media type " + Quoted(stock.mediaType) +
           " cannot be stapled; choose another stock");
  if ((limits & kNoBooklet) != 0 && t.booklet)
    Refuse(std::string(what) + " media type " + Quoted(stock.mediaType) +
           " cannot be folded into a booklet; choose another stock");
}

// `ranges`, a JDF IntegerRangeList of pages from the first, with every page moved `by` on.
std::string Shifted(const std::string& ranges, int by) {
  std::istringstream in(ranges);
  std::string out;
  for (std::string word; in >> word;) {
    if (!out.empty()) out += ' ';
    out += word == "~" ? word : FormatNumber(std::stoll(word) + by);
  }
  return out;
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
    if (!t.booklet && !t.stapling) Refuse(std::string(kCoverUnbound));
    if (!twoSided) Refuse(std::string(kCoverOneSided));
    if (!t.numberUp.empty()) Refuse(std::string(kCoverNumberUp));
    if (!t.pages.empty()) Refuse(std::string(kCoverPageRanges));
    t.coverStock = ResolveStock("cover", s.coverStock);
    t.coverPages = "0 ~ 1 -2 ~ -1";
    const unsigned limits = t.coverStock.kind != nullptr ? t.coverStock.kind->limits : 0;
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
  const unsigned insertLimits = t.insertStock.kind != nullptr ? t.insertStock.kind->limits : 0;
  if ((insertLimits & kOneSided) != 0 && twoSided)
    Refuse("insert media type " + Quoted(s.insertStock.mediaType) +
           " prints on one side only; a two-sided job cannot use it");
  CheckStockLimits("insert", s.insertStock, t.insertStock, t);
  t.insertPages = Shifted(inserts.zeroBased, blanksBefore);
}

Ticket Resolve(const std::string& documentUrl, const TicketSettings& s) {
  Ticket t;

  if (documentUrl.empty()) Refuse("the document URL is empty");
  CheckText("the document URL", documentUrl, kUrlMax);
  DocumentUriResult document = ToDocumentUri(documentUrl);
  if (!document.uri) {
    const std::string what = "the document " + Quoted(documentUrl);
    switch (document.fault) {
      case NotAUri::NoScheme:
        Refuse(what + " is neither a URL nor a path: " + Quoted(document.scheme) + " is no URL scheme");
      case NotAUri::NoHost:
        Refuse(what + " is a URL of scheme " + document.scheme + " without a host");
      case NotAUri::NetworkPathAlone:
        Refuse(what + " is a network path without a share");
    }
    Refuse(what + " is neither a URL nor a path");
  }
  if (const std::size_t length = document.uri->uri.size(); length > kUrlMax)
    Refuse("the document URL is " + std::to_string(length) +
           " characters long once percent-encoded; at most " + std::to_string(kUrlMax) + " fit a ticket");
  t.document = std::move(*document.uri);
  t.mimeType = MimeTypeOf(t.document.uri);

  CheckText("the job id", s.jobId, kShortStringMax);
  if (!s.jobId.empty() && !IsJobIdToken(s.jobId)) Refuse(std::string(kJobIdNotAToken));
  t.jobId = s.jobId;
  CheckText("the job name", s.jobName, kStringMax);
  CheckName("the job name", s.jobName);
  t.descriptiveName = s.jobName;
  if (t.descriptiveName.empty() && CheckText("the document's name", t.document.fileName) <= kStringMax) {
    CheckName("the document's name", t.document.fileName);
    t.descriptiveName = t.document.fileName;
  }

  if (s.copies < 1) Refuse("copies " + std::to_string(s.copies) + " is below 1");
  t.copies = s.copies;

  CheckText("the media size name", s.media.sizeName, kStringMax);
  CheckName("the media size name", s.media.sizeName);
  t.sizeName = s.media.sizeName;
  double width = CheckLength("the media width", s.media.widthPoints);
  double height = CheckLength("the media height", s.media.heightPoints);
  if (width == 0 || height == 0) {
    const auto known = FindMediaSize(s.media.sizeName);
    if (!known) {
      Refuse(s.media.sizeName.empty()
                 ? std::string("no media size name and no width and height in points")
                 : "unknown media size " + Quoted(s.media.sizeName) + " and no width and height in points");
    }
    if (width == 0) width = known->widthPoints;
    if (height == 0) height = known->heightPoints;
  }
  t.dimension = FormatNumber(width) + " " + FormatNumber(height);
  // The dimensions override the name; a known name left beside a size it is not would make an
  // operator, or a front end that matches media by name, load the named sheet.
  if (const auto named = FindMediaSize(s.media.sizeName); named && !IsSize(*named, width, height))
    t.sizeName.clear();

  CheckText("the media type", s.media.mediaType);
  if (!s.media.mediaType.empty()) {
    t.mediaKind = FindMediaKind(s.media.mediaType);
    if (t.mediaKind == nullptr) {
      if (!IsAsciiNmToken(s.media.mediaType))
        Refuse("media type " + Quoted(s.media.mediaType) +
               " must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long");
      t.mediaTypeDetails = s.media.mediaType;
    }
  }
  const double weight = CheckLength("the media weight", s.media.weightGsm);
  if (weight > 0) t.weight = FormatNumber(weight);

  switch (s.sides) {
    case Sides::OneSided:
      t.sides = "OneSidedFront";
      break;
    case Sides::TwoSidedLongEdge:
      t.sides = TwoSidedFlip(true, width, height);
      break;
    case Sides::TwoSidedShortEdge:
      t.sides = TwoSidedFlip(false, width, height);
      break;
  }
  if (t.sides == nullptr)
    Refuse("sides " + std::to_string(static_cast<int>(s.sides)) + " is not a known value");

  switch (s.colorMode) {
    case ColorMode::Color:
      t.colorModel = "DeviceCMYK";
      break;
    case ColorMode::Monochrome:
      t.colorModel = "DeviceGray";
      break;
  }
  if (t.colorModel == nullptr)
    Refuse("colour mode " + std::to_string(static_cast<int>(s.colorMode)) + " is not a known value");

  t.collate = s.collate ? "Sheet" : "None";

  CheckText("the output bin", s.outputBin);
  if (!s.outputBin.empty() && !IsAsciiNmToken(s.outputBin))
    Refuse("output bin " + Quoted(s.outputBin) +
           " must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long");
  t.outputBin = s.outputBin;

  if (s.staple != StaplePosition::None) {
    t.stapling = StaplingFor(s.staple, width > height);
    if (!t.stapling)
      Refuse("staple position " + std::to_string(static_cast<int>(s.staple)) + " is not a known value");
  }

  CheckText("the page range", s.pageRanges);
  std::optional<PageSelection> selection;
  if (!s.pageRanges.empty()) {
    selection = ZeroBasedPages(s.pageRanges);
    t.pages = selection->zeroBased;
  }

  // Settings that each make sense but not together. With one copy, collating changes nothing.
  const bool uncollatedCopies = !s.collate && s.copies > 1;
  if (t.stapling && uncollatedCopies) Refuse(std::string(kStapledUncollated));
  t.booklet = s.booklet;
  if (t.booklet) {
    if (t.stapling) Refuse(std::string(kBookletStapled));
    if (uncollatedCopies) Refuse(std::string(kBookletUncollated));
    if (s.sides == Sides::TwoSidedLongEdge) Refuse(std::string(kBookletLongEdge));
    // Each sheet is four pages. Without ranges, or with one to the end, the press leaves those
    // past the document's last page blank, at the end; a count the ticket knows must fill its
    // sheets.
    if (selection && !selection->toTheEnd && selection->count % 4 != 0)
      Refuse("a booklet needs a multiple of 4 pages, but page range " + Quoted(s.pageRanges) + " selects " +
             FormatNumber(selection->count) + "; choose " + BookletCounts(selection->count));
    // F4-1 sets two pages side by side along X with the fold along Y, whichever way the media's
    // Dimension is written, so turning a sheet over across its fold is always a flip about Y.
    t.sides = "TwoSidedFlipY";
  }
  ResolveNumberUp(s, width, height, t);
  ResolveTrimming(s, width, height, t);
  ResolveHoles(s, width, height, t);
  ResolveFold(s, width, height, t);

  ResolveWhoAndWhen(s, t);

  ResolveCoverAndInserts(s, t);
  // Stitched sheets are a set whatever was asked; "None" beside a staple contradicts it.
  if (t.stapling || t.booklet) t.collate = "Sheet";
  const unsigned limits = t.mediaKind != nullptr ? t.mediaKind->limits : 0;
  if ((limits & kOneSided) != 0 && (t.booklet || s.sides != Sides::OneSided))
    Refuse("media type " + Quoted(s.media.mediaType) +
           " prints on one side only; a two-sided job or a booklet cannot use it");
  if ((limits & kNoBooklet) != 0 && t.booklet)
    Refuse("media type " + Quoted(s.media.mediaType) +
           " cannot be folded into a booklet; leave out the booklet");
  if ((limits & kNoStaple) != 0 && t.stapling)
    Refuse("media type " + Quoted(s.media.mediaType) + " cannot be stapled; leave out the staple");
  return t;
}

// What makes one ticket unlike every other: the time it was written and 64 random bits.
struct Identity {
  std::string idPrefix;  // of every ID in the document
  std::string jobId;     // for a job the user gave none
  std::string timeStamp;
};

Identity MakeIdentity(std::chrono::system_clock::time_point now, std::uint64_t random) {
  using namespace std::chrono;
  const auto second = floor<seconds>(now);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const hh_mm_ss time{second - day};
  std::array<char, 64> buffer{};
  const auto format = [&](const char* pattern) {
    std::snprintf(buffer.data(), buffer.size(), pattern, static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string(buffer.data());
  };
  std::snprintf(buffer.data(), buffer.size(), "%016llx", static_cast<unsigned long long>(random));
  const std::string bits = buffer.data();
  const std::string compact = format("%04d%02u%02uT%02d%02d%02dZ");
  return Identity{"t" + compact + "_" + bits, "J-" + compact + "-" + bits,
                  format("%04d-%02u-%02uT%02d:%02d:%02dZ")};
}

// Positions of the printing processes in the node's Types; a link's CombinedProcessIndex names
// them. The finishing processes follow DigitalPrinting, each only where the job needs it.
constexpr int kLayoutPreparation = 0;
constexpr int kImposition = 1;
constexpr int kInterpreting = 2;
constexpr int kRendering = 3;
constexpr int kDigitalPrinting = 4;

// A process of the node and the input resources JDF requires it to have.
struct Process {
  const char* name;
  std::vector<const char*> requiredInputs;
};

const Process kLayoutPreparationProcess{"LayoutPreparation", {"LayoutPreparationParams"}};
const Process kImpositionProcess{"Imposition", {"Layout", "RunList"}};
const Process kInterpretingProcess{"Interpreting", {"InterpretingParams", "RunList"}};
const Process kRenderingProcess{"Rendering", {}};
const Process kDigitalPrintingProcess{"DigitalPrinting", {"DigitalPrintingParams", "RunList"}};
const Process kHoleMakingProcess{"HoleMaking", {"HoleMakingParams", "Component"}};
const Process kStitchingProcess{"Stitching", {"StitchingParams", "Component"}};
const Process kFoldingProcess{"Folding", {"FoldingParams", "Component"}};
const Process kTrimmingProcess{"Trimming", {"TrimmingParams", "Component"}};

// A booklet sheet is folded once across its middle: four pages, two a side.
constexpr const char* kBookletFold = "F4-1";

pugi::xml_node Resource(pugi::xml_node pool, const char* name, const std::string& id,
                        const char* resourceClass, const char* status = "Available") {
  pugi::xml_node node = pool.append_child(name);
  node.append_attribute("ID") = id.c_str();
  node.append_attribute("Class") = resourceClass;
  node.append_attribute("Status") = status;
  return node;
}

// Writes the links and keeps what they say, so that the node is checked before it is given out.
class LinkPool {
 public:
  explicit LinkPool(pugi::xml_node pool) : pool_(pool) {}

  pugi::xml_node Link(const char* resource, const std::string& rRef, const char* usage,
                      std::vector<int> processes) {
    pugi::xml_node link = pool_.append_child((std::string(resource) + "Link").c_str());
    link.append_attribute("rRef") = rRef.c_str();
    link.append_attribute("Usage") = usage;
    std::string indices;
    for (int p : processes) {
      if (!indices.empty()) indices += ' ';
      indices += FormatNumber(p);
    }
    link.append_attribute("CombinedProcessIndex") = indices.c_str();
    if (std::string_view(usage) == "Input") {
      for (int p : processes) inputs_.emplace_back(resource, p);
    }
    return link;
  }

  // An input of the node as a whole, without a CombinedProcessIndex.
  void LinkToTheNode(const char* resource, const std::string& rRef) {
    pugi::xml_node link = pool_.append_child((std::string(resource) + "Link").c_str());
    link.append_attribute("rRef") = rRef.c_str();
    link.append_attribute("Usage") = "Input";
  }

  // The first input one of `processes` (in the order of Types) lacks, as "Process needs an input
  // Resource"; empty when none lacks any.
  std::string Missing(const std::vector<const Process*>& processes) const {
    for (int p = 0; p < static_cast<int>(processes.size()); ++p) {
      for (const char* resource : processes[p]->requiredInputs) {
        const auto found = std::find_if(inputs_.begin(), inputs_.end(), [&](const auto& input) {
          return input.second == p && std::string_view(input.first) == resource;
        });
        if (found == inputs_.end()) return std::string(processes[p]->name) + " needs an input " + resource;
      }
    }
    return {};
  }

 private:
  pugi::xml_node pool_;
  std::vector<std::pair<const char*, int>> inputs_;
};

void SetIfAny(pugi::xml_node node, const char* name, const std::string& value) {
  if (!value.empty()) node.append_attribute(name) = value.c_str();
}

void SetIfAny(pugi::xml_node node, const char* name, const char* value) {
  if (value != nullptr) node.append_attribute(name) = value;
}

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(const void* data, std::size_t size) override {
    out_.append(static_cast<const char*>(data), size);
  }

 private:
  std::string& out_;
};

std::string Build(const Ticket& t, const Identity& identity) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  const auto id = [&](const char* role) { return identity.idPrefix + "_" + role; };

  const bool stitched = t.stapling.has_value() || t.booklet;
  // The finishing steps, in the order a finisher does them: each takes the product of the step
  // before it (the printed sheets for the first) and has parameters of its own.
  struct Step {
    const Process* process;
    const char* params;  // its parameter resource
    const char* paramsRole;
    const char* madeRole;               // of the product it hands on
    const char* orientation = nullptr;  // of the product as it comes in
  };
  std::vector<Step> steps;
  // A finisher punches the sheets one by one, before it staples them.
  if (t.holeType != nullptr)
    steps.push_back({&kHoleMakingProcess, "HoleMakingParams", "holes", "punched", t.holeOrientation});
  if (stitched)
    steps.push_back({&kStitchingProcess, "StitchingParams", "stitch", "stitched",
                     t.stapling ? t.stapling->orientation : nullptr});
  if (t.booklet) steps.push_back({&kFoldingProcess, "FoldingParams", "fold", "folded"});
  if (t.flatFold != nullptr)
    steps.push_back({&kFoldingProcess, "FoldingParams", "fold", "folded", t.foldOrientation});
  if (!t.finishedWidth.empty()) steps.push_back({&kTrimmingProcess, "TrimmingParams", "trim", "trimmed"});
  std::vector<const Process*> processes{&kLayoutPreparationProcess, &kImpositionProcess,
                                        &kInterpretingProcess, &kRenderingProcess, &kDigitalPrintingProcess};
  for (const Step& step : steps) processes.push_back(step.process);
  std::string types;
  for (const Process* p : processes) {
    if (!types.empty()) types += ' ';
    types += p->name;
  }

  pugi::xml_node jdf = doc.append_child("JDF");
  jdf.append_attribute("xmlns") = kJdfNamespace;
  jdf.append_attribute("ID") = id("job").c_str();
  jdf.append_attribute("Type") = "Combined";
  jdf.append_attribute("Types") = types.c_str();
  // What front ends sort a job by before they read its processes.
  jdf.append_attribute("Category") = "DigitalPrinting";
  jdf.append_attribute("Status") = "Waiting";
  jdf.append_attribute("Version") = kJdfVersion;
  jdf.append_attribute("JobID") = (t.jobId.empty() ? identity.jobId : t.jobId).c_str();
  // The node is the job's only part.
  jdf.append_attribute("JobPartID") = id("job").c_str();
  SetIfAny(jdf, "DescriptiveName", t.descriptiveName);

  // A note for whoever runs the job, where operators' screens look for instructions.
  if (!t.operatorNote.empty()) {
    pugi::xml_node note = jdf.append_child("Comment");
    note.append_attribute("Name") = "Instruction";
    note.text() = t.operatorNote.c_str();
  }

  pugi::xml_node resources = jdf.append_child("ResourcePool");
  pugi::xml_node runList = Resource(resources, "RunList", id("doc"), "Parameter");
  const auto documentPages = [&](pugi::xml_node run) {
    pugi::xml_node element = run.append_child("LayoutElement");
    if (!t.sourceTrimBox.empty()) {
      element.append_attribute("HasBleeds") = "true";
      element.append_attribute("SourceBleedBox") = t.sourceBleedBox.c_str();
      element.append_attribute("SourceTrimBox") = t.sourceTrimBox.c_str();
    }
    pugi::xml_node fileSpec = element.append_child("FileSpec");
    fileSpec.append_attribute("URL") = t.document.uri.c_str();
    SetIfAny(fileSpec, "MimeType", t.mimeType);
  };
  if (t.runs.empty()) {
    SetIfAny(runList, "Pages", t.pages);
    documentPages(runList);
  } else {
    // The runs in the order they print: the document's pages and the blank ones beside them.
    runList.append_attribute("PartIDKeys") = "Run";
    for (const Ticket::Run& part : t.runs) {
      pugi::xml_node run = runList.append_child("RunList");
      run.append_attribute("Run") = part.name;
      if (part.pages.empty()) {
        run.append_attribute("NPage") = FormatNumber(part.blankPages).c_str();
        run.append_child("LayoutElement").append_attribute("IsBlank") = "true";
      } else {
        run.append_attribute("Pages") = part.pages.c_str();
        documentPages(run);
      }
    }
  }

  pugi::xml_node layoutParams = Resource(resources, "LayoutPreparationParams", id("lpp"), "Parameter");
  layoutParams.append_attribute("Sides") = t.sides;
  if (t.booklet) {
    layoutParams.append_attribute("PageDistributionScheme") = "Saddle";
    layoutParams.append_attribute("BindingEdge") = "Left";
    layoutParams.append_attribute("FoldCatalog") = kBookletFold;
    // Pages placed as the fold catalog places them, two across, in reading order: what front ends
    // look for to know a booklet.
    layoutParams.append_attribute("PresentationDirection") = "FoldCatalog";
    layoutParams.append_attribute("NumberUp") = "2 1";
    layoutParams.append_attribute("PageOrder") = "Reader";
  }
  if (!t.numberUp.empty()) {
    layoutParams.append_attribute("NumberUp") = t.numberUp.c_str();
    layoutParams.append_attribute("PresentationDirection") = t.presentationDirection;
    // Each page is scaled into its cell, as drivers print N-up, and turned a quarter where that
    // fits it better: a portrait page in the landscape cells of 2-up on a portrait sheet.
    pugi::xml_node fit = layoutParams.append_child("FitPolicy");
    fit.append_attribute("SizePolicy") = "FitToPage";
    fit.append_attribute("RotatePolicy") = "RotateOrthogonal";
  }
  // Made by LayoutPreparation, for Imposition.
  Resource(resources, "Layout", id("layout"), "Parameter", "Unavailable");
  Resource(resources, "InterpretingParams", id("ip"), "Parameter");
  Resource(resources, "RenderingParams", id("rp"), "Parameter");
  Resource(resources, "ColorantControl", id("cc"), "Parameter").append_attribute("ProcessColorModel") =
      t.colorModel;

  // A cover and inserts are the size of the job's sheets, of stock of their own.
  const auto writeMedia = [&](const std::string& mediaId, const char* sizeName, const MediaKind* kind,
                              const std::string& details, const std::string& weight) {
    pugi::xml_node media = Resource(resources, "Media", mediaId, "Consumable");
    SetIfAny(media, "DescriptiveName", sizeName);
    media.append_attribute("Dimension") = t.dimension.c_str();
    if (kind != nullptr) {
      SetIfAny(media, "MediaType", kind->mediaType);
      SetIfAny(media, "MediaTypeDetails", kind->details);
      SetIfAny(media, "StockType", kind->stockType);
      SetIfAny(media, "FrontCoatings", kind->coatings);
      SetIfAny(media, "BackCoatings", kind->coatings);
    }
    SetIfAny(media, "MediaTypeDetails", details);
    media.append_attribute("MediaUnit") = "Sheet";
    SetIfAny(media, "Weight", weight);
  };
  const char* sizeName = t.sizeName.empty() ? nullptr : t.sizeName.c_str();
  writeMedia(id("media"), sizeName, t.mediaKind, t.mediaTypeDetails, t.weight);
  if (t.coverStock.used)
    writeMedia(id("cover"), sizeName, t.coverStock.kind, t.coverStock.details, t.coverStock.weight);
  if (t.insertStock.used)
    writeMedia(id("insert"), sizeName, t.insertStock.kind, t.insertStock.details, t.insertStock.weight);

  pugi::xml_node printing = Resource(resources, "DigitalPrintingParams", id("dpp"), "Parameter");
  printing.append_attribute("Collate") = t.collate;
  SetIfAny(printing, "OutputBin", t.outputBin);
  if (t.coverStock.used || t.insertStock.used) printing.append_attribute("PartIDKeys") = "RunIndex";
  printing.append_child("MediaRef").append_attribute("rRef") = id("media").c_str();
  // The pages on other stock, among those printed: each partition names its media.
  const auto onStock = [&](const std::string& pages, const std::string& mediaId) {
    pugi::xml_node part = printing.append_child("DigitalPrintingParams");
    part.append_attribute("RunIndex") = pages.c_str();
    part.append_child("MediaRef").append_attribute("rRef") = mediaId.c_str();
  };
  if (t.coverStock.used) onStock(t.coverPages, id("cover"));
  if (t.insertStock.used) onStock(t.insertPages, id("insert"));

  // Each step's parameters, then the product it takes in.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    pugi::xml_node params = Resource(resources, step.params, id(step.paramsRole), "Parameter");
    if (step.process == &kStitchingProcess) {
      params.append_attribute("StitchType") = t.booklet ? "Saddle" : t.stapling->stitchType;
      params.append_attribute("NumberOfStitches") =
          FormatNumber(t.booklet ? 2 : t.stapling->numberOfStitches).c_str();
    } else if (step.process == &kFoldingProcess) {
      params.append_attribute("FoldCatalog") = t.booklet ? kBookletFold : t.flatFold;
    } else if (step.process == &kHoleMakingProcess) {
      params.append_attribute("HoleType") = t.holeType;
    } else if (step.process == &kTrimmingProcess) {
      params.append_attribute("Width") = t.finishedWidth.c_str();
      params.append_attribute("Height") = t.finishedHeight.c_str();
      // The cover is trimmed with the body, as the booklet example of the Integrated Digital
      // Printing material says.
      if (t.coverStock.used) params.append_attribute("TrimCover") = "Both";
    }
    Resource(resources, "Component", id(i == 0 ? "printed" : steps[i - 1].madeRole), "Quantity",
             "Unavailable")
        .append_attribute("ComponentType") = "PartialProduct";
  }
  Resource(resources, "Component", id("final"), "Quantity", "Unavailable").append_attribute("ComponentType") =
      "FinalProduct";
  const bool scheduled = !t.deadline.empty() || !t.priority.empty();
  if (scheduled) {
    pugi::xml_node nodeInfo = Resource(resources, "NodeInfo", id("schedule"), "Parameter");
    SetIfAny(nodeInfo, "End", t.deadline);
    SetIfAny(nodeInfo, "JobPriority", t.priority);
  }
  const bool forCustomer = !t.customerName.empty() || !t.customerJobId.empty();
  if (forCustomer) {
    pugi::xml_node customer = Resource(resources, "CustomerInfo", id("customer"), "Parameter");
    SetIfAny(customer, "CustomerOrderID", t.customerJobId);
    if (!t.customerName.empty()) {
      pugi::xml_node contact = customer.append_child("Contact");
      contact.append_attribute("ContactTypes") = "Customer";
      contact.append_child("Company").append_attribute("OrganizationName") = t.customerName.c_str();
    }
  }

  LinkPool links(jdf.append_child("ResourceLinkPool"));
  // The document is what every print process works from.
  links.Link("RunList", id("doc"), "Input",
             {kLayoutPreparation, kImposition, kInterpreting, kRendering, kDigitalPrinting});
  links.Link("LayoutPreparationParams", id("lpp"), "Input", {kLayoutPreparation});
  links.Link("Layout", id("layout"), "Output", {kLayoutPreparation});
  links.Link("Layout", id("layout"), "Input", {kImposition});
  links.Link("InterpretingParams", id("ip"), "Input", {kInterpreting});
  links.Link("RenderingParams", id("rp"), "Input", {kRendering});
  links.Link("ColorantControl", id("cc"), "Input", {kDigitalPrinting});
  links.Link("Media", id("media"), "Input", {kDigitalPrinting});
  if (t.coverStock.used) links.Link("Media", id("cover"), "Input", {kDigitalPrinting});
  if (t.insertStock.used) links.Link("Media", id("insert"), "Input", {kDigitalPrinting});
  links.Link("DigitalPrintingParams", id("dpp"), "Input", {kDigitalPrinting});
  const std::string amount = FormatNumber(t.copies);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const int at = kDigitalPrinting + 1 + static_cast<int>(i);
    const std::string product = id(i == 0 ? "printed" : steps[i - 1].madeRole);
    links.Link("Component", product, "Output", {at - 1});
    // A staple or a hole goes where the stitcher or the punch puts it; the sheets are turned to
    // bring that place there.
    pugi::xml_node in = links.Link("Component", product, "Input", {at});
    if (step.orientation != nullptr) in.append_attribute("Orientation") = step.orientation;
    links.Link(step.params, id(step.paramsRole), "Input", {at});
  }
  links.Link("Component", id("final"), "Output", {kDigitalPrinting + static_cast<int>(steps.size())})
      .append_attribute("Amount") = amount.c_str();
  // What concerns the whole job belongs to no one process: these links name none.
  if (scheduled) links.LinkToTheNode("NodeInfo", id("schedule"));
  if (forCustomer) links.LinkToTheNode("CustomerInfo", id("customer"));
  if (const std::string missing = links.Missing(processes); !missing.empty())
    Refuse("the ticket could not be completed: " + missing);

  pugi::xml_node created = jdf.append_child("AuditPool").append_child("Created");
  created.append_attribute("ID") = id("created").c_str();
  created.append_attribute("AgentName") = kAgentName;
  created.append_attribute("AgentVersion") = kAgentVersion;
  created.append_attribute("TimeStamp") = identity.timeStamp.c_str();

  std::string out;
  StringWriter writer(out);
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out;
}

// Each thread draws from a generator of its own, so encoders on many threads never contend.
std::uint64_t ThreadRandom() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace

std::optional<MediaSize> FindMediaSize(std::string_view sizeName) {
  for (const NamedSize& entry : kMediaSizes) {
    if (EqualIgnoringCase(sizeName, entry.name)) return entry.size;
  }
  return std::nullopt;
}

JdfTicketEncoder::JdfTicketEncoder() : JdfTicketEncoder(&std::chrono::system_clock::now, &ThreadRandom) {}

JdfTicketEncoder::JdfTicketEncoder(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

bool JdfTicketEncoder::Encode(const std::string& documentUrl, const TicketSettings& settings,
                              std::string& out) const {
  try {
    const Ticket ticket = Resolve(documentUrl, settings);
    out = Build(ticket, MakeIdentity(clock_(), random_()));
    return true;
  } catch (const Refusal& refusal) {
    out = refusal.reason;
    return false;
  }
}

}  // namespace mervalox::apps
