// The sheets a job prints on: the size names, the media type words, and the stock of a cover or
// of inserts.
#include "TicketMedia.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ResolvedTicket.h"
#include "TicketText.h"

namespace mervalox::apps {
namespace {

// ISO sizes are rounded to a thousandth of a point, as print drivers write them. PWG names give
// the short side first, whatever way the sheet is fed; Ledger is the one landscape sheet, so it
// has no PWG name of its own (na_ledger_11x17in is Tabloid).
constexpr std::array kKnownMedia{
    NamedMedia{"A0", "iso_a0_841x1189mm", nullptr, {2383.937, 3370.394}, "841 x 1189 mm"},
    NamedMedia{"A1", "iso_a1_594x841mm", nullptr, {1683.78, 2383.937}, "594 x 841 mm"},
    NamedMedia{"A2", "iso_a2_420x594mm", nullptr, {1190.551, 1683.78}, "420 x 594 mm"},
    NamedMedia{"A3", "iso_a3_297x420mm", nullptr, {841.89, 1190.551}, "297 x 420 mm"},
    NamedMedia{"A4", "iso_a4_210x297mm", nullptr, {595.276, 841.89}, "210 x 297 mm"},
    NamedMedia{"A5", "iso_a5_148x210mm", nullptr, {419.528, 595.276}, "148 x 210 mm"},
    NamedMedia{"A6", "iso_a6_105x148mm", nullptr, {297.638, 419.528}, "105 x 148 mm"},
    // The sheets presses print A3 and A4 on with room for bleed and marks.
    NamedMedia{"SRA3", "iso_sra3_320x450mm", nullptr, {907.087, 1275.591}, "320 x 450 mm"},
    NamedMedia{"SRA4", "iso_sra4_225x320mm", nullptr, {637.795, 907.087}, "225 x 320 mm"},
    NamedMedia{"B4", "iso_b4_250x353mm", nullptr, {708.661, 1000.63}, "250 x 353 mm"},
    NamedMedia{"B5", "iso_b5_176x250mm", nullptr, {498.898, 708.661}, "176 x 250 mm"},
    NamedMedia{"Letter", "na_letter_8.5x11in", nullptr, {612, 792}, "8.5 x 11 in"},
    NamedMedia{"Legal", "na_legal_8.5x14in", nullptr, {612, 1008}, "8.5 x 14 in"},
    NamedMedia{"Tabloid", "na_ledger_11x17in", "11x17", {792, 1224}, "11 x 17 in"},
    NamedMedia{"Ledger", nullptr, nullptr, {1224, 792}, "17 x 11 in"},
    NamedMedia{"12x18", "na_arch-b_12x18in", nullptr, {864, 1296}, "12 x 18 in"},
    NamedMedia{"Executive", "na_executive_7.25x10.5in", nullptr, {522, 756}, "7.25 x 10.5 in"},
    NamedMedia{"Statement", "na_invoice_5.5x8.5in", nullptr, {396, 612}, "5.5 x 8.5 in"},
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// How far a typed name is from a known size: from the nearest of its names, the middle word of
// its PWG name ("a4" of iso_a4_210x297mm) among them.
std::size_t DistanceTo(const NamedMedia& media, const std::string& typed) {
  using ticket::EditDistance;
  std::size_t nearest = EditDistance(typed, Lower(media.name));
  if (media.alias != nullptr) nearest = std::min(nearest, EditDistance(typed, Lower(media.alias)));
  if (media.pwgName != nullptr) {
    const std::string pwg = media.pwgName;
    nearest = std::min(nearest, EditDistance(typed, pwg));
    const std::size_t first = pwg.find('_'), last = pwg.rfind('_');
    nearest = std::min(nearest, EditDistance(typed, pwg.substr(first + 1, last - first - 1)));
  }
  return nearest;
}

}  // namespace

std::span<const NamedMedia> KnownMedia() { return kKnownMedia; }

std::optional<MediaSize> FindMediaSize(std::string_view sizeName) {
  using ticket::EqualIgnoringCase;
  for (const NamedMedia& entry : kKnownMedia) {
    if (EqualIgnoringCase(sizeName, entry.name) ||
        (entry.pwgName != nullptr && EqualIgnoringCase(sizeName, entry.pwgName)) ||
        (entry.alias != nullptr && EqualIgnoringCase(sizeName, entry.alias)))
      return entry.size;
  }
  return std::nullopt;
}

std::vector<std::string> NearestMediaNames(std::string_view sizeName, std::size_t count) {
  const std::string typed = Lower(sizeName.substr(0, 64));
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, then the table's order
  for (std::size_t i = 0; i < kKnownMedia.size(); ++i)
    ranked.emplace_back(DistanceTo(kKnownMedia[i], typed), i);
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::min(count, ranked.size()); ++i)
    names.push_back(kKnownMedia[ranked[i].second].name);
  return names;
}

namespace ticket {
namespace {

using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::TicketSettings;

// Drivers round ISO sizes to whole points (595 x 842 for A4); closer than this is the same sheet.
constexpr double kSizeTolerancePoints = 1;

// Whether a sheet of `width` by `height` is `size`, either way round.
bool IsSize(MediaSize size, double width, double height) {
  const auto near = [](double a, double b) { return std::abs(a - b) <= kSizeTolerancePoints; };
  return (near(width, size.widthPoints) && near(height, size.heightPoints)) ||
         (near(width, size.heightPoints) && near(height, size.widthPoints));
}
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
    MediaKind{"envelope", "Paper", nullptr, "Envelope", nullptr, kOneSided | kNoStaple | kNoHolesOrFold},
    MediaKind{"envelopes", "Paper", nullptr, "Envelope", nullptr, kOneSided | kNoStaple | kNoHolesOrFold},
    // A tab sheet's tab stands out of its edge, which a fold through the middle would bury.
    MediaKind{"tab", "Paper", nullptr, "PreCutTabs", nullptr, kNoBooklet},
    MediaKind{"tabs", "Paper", nullptr, "PreCutTabs", nullptr, kNoBooklet},
    // Label sheets are peeled, so a staple would only pin the labels to each other.
    MediaKind{"label", "SelfAdhesive", nullptr, "Labels", nullptr, kOneSided | kNoStaple | kNoHolesOrFold},
    MediaKind{"labels", "SelfAdhesive", nullptr, "Labels", nullptr, kOneSided | kNoStaple | kNoHolesOrFold},
    MediaKind{"transparency", "Transparency", nullptr, nullptr, nullptr, kOneSided | kNoHolesOrFold},
    MediaKind{"transparencies", "Transparency", nullptr, nullptr, nullptr, kOneSided | kNoHolesOrFold},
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
    MediaKind{"SelfAdhesive", "SelfAdhesive", nullptr, nullptr, nullptr,
              kOneSided | kNoStaple | kNoHolesOrFold},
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

// A media type word as the ticket carries it: a kind it knows, or a word of its own for
// MediaTypeDetails. `prefix` names whose stock it is in a reason ("cover ", or empty).
void ResolveMediaType(const std::string& prefix, const std::string& mediaType, const MediaKind*& kind,
                      std::string& details) {
  CheckText("the " + prefix + "media type", mediaType);
  if (mediaType.empty()) return;
  kind = FindMediaKind(mediaType);
  if (kind != nullptr) return;
  if (!IsAsciiNmToken(mediaType))
    Refuse(prefix + "media type " + Quoted(mediaType) +
           " must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long");
  details = mediaType;
}

}  // namespace

void ResolveMedia(const TicketSettings& s, double& width, double& height, Ticket& t) {
  CheckText("the media size name", s.media.sizeName, kStringMax);
  CheckName("the media size name", s.media.sizeName);
  t.sizeName = s.media.sizeName;
  width = CheckLength("the media width", s.media.widthPoints);
  height = CheckLength("the media height", s.media.heightPoints);
  if (width == 0 || height == 0) {
    const auto known = FindMediaSize(s.media.sizeName);
    if (!known) {
      Refuse(s.media.sizeName.empty()
                 ? std::string("no media size name and no width and height in points")
                 : "unknown media size " + Quoted(s.media.sizeName) +
                       " and no width and height in points; the nearest known sizes are " +
                       OneOf(NearestMediaNames(s.media.sizeName)));
    }
    if (width == 0) width = known->widthPoints;
    if (height == 0) height = known->heightPoints;
  }
  t.dimension = FormatNumber(width) + " " + FormatNumber(height);
  t.sheetWidth = width;
  t.sheetHeight = height;
  // The dimensions override the name; a known name left beside a size it is not would make an
  // operator, or a front end that matches media by name, load the named sheet.
  if (const auto named = FindMediaSize(s.media.sizeName); named && !IsSize(*named, width, height))
    t.sizeName.clear();

  ResolveMediaType("", s.media.mediaType, t.mediaKind, t.mediaTypeDetails);
  const double weight = CheckLength("the media weight", s.media.weightGsm);
  if (weight > 0) t.weight = FormatNumber(weight);
}

void CheckMediaLimits(const TicketSettings& s, const Ticket& t) {
  const unsigned limits = t.mediaKind != nullptr ? t.mediaKind->limits : 0;
  if ((limits & kOneSided) != 0 && (t.booklet || s.sides != Sides::OneSided))
    Refuse("media type " + Quoted(s.media.mediaType) +
           " prints on one side only; a two-sided job or a booklet cannot use it");
  if ((limits & kNoBooklet) != 0 && t.booklet)
    Refuse("media type " + Quoted(s.media.mediaType) +
           " cannot be folded into a booklet; leave out the booklet");
  if ((limits & kNoStaple) != 0 && t.stapling)
    Refuse("media type " + Quoted(s.media.mediaType) + " cannot be stapled; leave out the staple");
  if ((limits & kNoStaple) != 0 && t.perfectBound)
    Refuse("media type " + Quoted(s.media.mediaType) + " cannot be glued into a book; leave out the binding");
  if ((limits & kNoHolesOrFold) != 0 && t.holeType != nullptr)
    Refuse("media type " + Quoted(s.media.mediaType) + " cannot be punched; leave out the holes");
  if ((limits & kNoHolesOrFold) != 0 && t.flatFold != nullptr)
    Refuse("media type " + Quoted(s.media.mediaType) + " cannot be folded; leave out the fold");
}

StockTerms ResolveStock(const char* what, const quorl::iface::pallondra::Stock& stock) {
  StockTerms terms;
  terms.used = true;
  ResolveMediaType(std::string(what) + " ", stock.mediaType, terms.kind, terms.details);
  const double weight = CheckLength((std::string("the ") + what + " weight").c_str(), stock.weightGsm);
  if (weight > 0) terms.weight = FormatNumber(weight);
  return terms;
}

void CheckStockLimits(const char* what, const quorl::iface::pallondra::Stock& stock, const StockTerms& terms,
                      const Ticket& t) {
  const unsigned limits = terms.kind != nullptr ? terms.kind->limits : 0;
  if ((limits & kNoStaple) != 0 && (t.stapling || t.booklet))
    Refuse(std::string(what) + " media type " + Quoted(stock.mediaType) +
           " cannot be stapled; choose another stock");
  if ((limits & kNoBooklet) != 0 && t.booklet)
    Refuse(std::string(what) + " media type " + Quoted(stock.mediaType) +
           " cannot be folded into a booklet; choose another stock");
}

}  // namespace ticket
}  // namespace mervalox::apps
