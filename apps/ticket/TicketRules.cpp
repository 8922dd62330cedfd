// The rules of a ticket run in the order a reader of the settings meets them; where a rule
// belongs to one concern, it is in the file of that concern.
#include "TicketRules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <utility>

#include "JdfWriter.h"
#include "ResolvedTicket.h"
#include "TicketFinishing.h"
#include "TicketLayout.h"
#include "TicketMedia.h"
#include "TicketPages.h"
#include "TicketText.h"

namespace mervalox::apps {
namespace {

std::string Plain(double number) {
  std::ostringstream text;
  text << number;
  return text.str();
}

}  // namespace

std::optional<std::string> RefuseNumber(const NumberLimit& limit, double value, const std::string& text) {
  const std::string range = (limit.zeroMeansUnset ? "0 or " : "") + Plain(limit.low) + " to " +
                            Plain(limit.high) + (*limit.unit != '\0' ? " " : "") + limit.unit;
  if (limit.zeroMeansUnset && value == 0) return std::nullopt;
  if (!(value >= limit.low && value <= limit.high)) return text + " is out of range: " + range;
  if (limit.whole && std::floor(value) != value) return text + " is not a whole number (" + range + ")";
  return std::nullopt;
}

namespace ticket {
namespace {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

// The most a saddle stitcher folds at once: 25 sheets of ordinary paper, four pages each.
constexpr std::int64_t kMaxBookletPages = 100;
// The most sheets of ordinary paper a finisher's staple goes through.
constexpr std::int64_t kMaxStapledSheets = 100;

// The numbers of the settings, held to the ranges jdf-encode holds its options and files to,
// whichever program sent them. Priority and number up have reasons of their own, where they are
// resolved; a length that is not a finite number of at least 0 is told so first.
void CheckNumbers(const TicketSettings& s) {
  struct Number {
    const char* field;
    const NumberLimit& limit;
    double value;
    bool length;
  };
  const Number numbers[] = {
      {"copies", kCopiesLimit, static_cast<double>(s.copies), false},
      {"the media width", kWidthLimit, s.media.widthPoints, true},
      {"the media height", kHeightLimit, s.media.heightPoints, true},
      {"the media weight", kWeightLimit, s.media.weightGsm, true},
      {"the cover weight", kWeightLimit, s.coverStock.weightGsm, true},
      {"the insert weight", kWeightLimit, s.insertStock.weightGsm, true},
      {"the finished width", kFinishedWidthLimit, s.finishedWidthPoints, true},
      {"the finished height", kFinishedHeightLimit, s.finishedHeightPoints, true},
      {"the bleed", kBleedLimit, s.bleedPoints, true},
      {"the spine width", kSpineWidthLimit, s.spineWidthPoints, true},
  };
  for (const Number& number : numbers) {
    if (number.length) CheckLength(number.field, number.value);
    // A whole number as the user wrote it (100000, not 1e+05).
    const bool whole = std::floor(number.value) == number.value && std::abs(number.value) < 1e15;
    const std::string text =
        whole ? FormatNumber(static_cast<std::int64_t>(number.value)) : FormatNumber(number.value);
    if (auto refusal = RefuseNumber(number.limit, number.value, std::string(number.field) + " " + text))
      Refuse(*refusal);
  }
}

std::string MimeTypeOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos || url.find('/', dot) != std::string_view::npos) return {};
  const std::string_view extension = url.substr(dot + 1);
  if (EqualIgnoringCase(extension, "pdf")) return "application/pdf";
  if (EqualIgnoringCase(extension, "ps")) return "application/postscript";
  return {};
}

}  // namespace

Ticket Resolve(const std::string& documentUrl, const TicketSettings& s) {
  Ticket t;
  CheckNumbers(s);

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

  t.copies = s.copies;

  double width = 0, height = 0;
  ResolveMedia(s, width, height, t);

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
    if (!selection->toTheEnd) t.printedPages = selection->count;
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
    if (t.printedPages && *t.printedPages > kMaxBookletPages)
      Refuse("a saddle-stitched booklet of " + FormatNumber(*t.printedPages) + " pages would be " +
             FormatNumber(*t.printedPages / 4) + " sheets folded together; a saddle stitcher folds at most " +
             FormatNumber(kMaxBookletPages / 4) + " (" + FormatNumber(kMaxBookletPages) +
             " pages): split the job into booklets of at most that");
    // F4-1 sets two pages side by side along X with the fold along Y, whichever way the media's
    // Dimension is written, so turning a sheet over across its fold is always a flip about Y.
    t.sides = "TwoSidedFlipY";
  }
  ResolveNumberUp(s, width, height, t);
  ResolvePerfectBinding(s, t);
  if (t.stapling && t.printedPages) {
    const std::int64_t pagesASheet = (s.sides == Sides::OneSided ? 1 : 2) * std::max(1, s.numberUp);
    const std::int64_t sheets = (*t.printedPages + pagesASheet - 1) / pagesASheet;
    if (sheets > kMaxStapledSheets)
      Refuse("a staple holds at most " + FormatNumber(kMaxStapledSheets) + " sheets, but page range " +
             Quoted(s.pageRanges) + " prints on " + FormatNumber(sheets) +
             "; staple fewer pages, or print on both sides");
  }
  ResolveTrimming(s, width, height, t);
  ResolveHoles(s, width, height, t);
  ResolveFold(s, width, height, t);

  ResolveWhoAndWhen(s, t);

  ResolveCoverAndInserts(s, t);
  // Stitched sheets are a set whatever was asked; "None" beside a staple contradicts it.
  if (t.stapling || t.booklet || t.perfectBound) t.collate = "Sheet";
  CheckMediaLimits(s, t);
  return t;
}

}  // namespace ticket

std::optional<std::string> CheckTicketSettings(const std::string& documentUrl,
                                               const TicketSettings& settings) {
  try {
    // Written too, with any time and bits: the writer refuses a node that lacks an input.
    ticket::WriteJdf(ticket::Resolve(documentUrl, settings), {}, 0);
    return std::nullopt;
  } catch (const ticket::Refusal& refusal) {
    return refusal.reason;
  }
}

}  // namespace mervalox::apps
