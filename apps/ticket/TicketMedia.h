// The sheets a job prints on: the size names a ticket knows (short names such as A4 and Letter,
// the PWG self-describing names such as iso_a4_210x297mm, and common aliases), the media type
// words and what each stock cannot go through, and the stock of a cover or of inserts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps {

// A sheet size in PostScript points (1/72 inch), width first.
struct MediaSize {
  double widthPoints;
  double heightPoints;
};

// A sheet size a ticket knows by name. Every one of its names is accepted, without regard to
// case; the ticket's DescriptiveName is the name as the user gave it.
struct NamedMedia {
  const char* name;     // as users write it: "A4", "Letter"
  const char* pwgName;  // the PWG self-describing name, or nullptr where PWG has none
  const char* alias;    // another name in common use, or nullptr
  MediaSize size;
  const char* given;  // the size as its standard gives it: "210 x 297 mm"
};

// Every sheet size a ticket knows, in the order jdf-encode --list-media shows them.
std::span<const NamedMedia> KnownMedia();

// The size of a known sheet name, matched without regard to case; empty for a name it does not
// know.
std::optional<MediaSize> FindMediaSize(std::string_view sizeName);

// The short names of the known sizes nearest to `sizeName` as typed (by edit distance, without
// regard to case), at most `count` of them, the nearest first.
std::vector<std::string> NearestMediaNames(std::string_view sizeName, std::size_t count = 3);

namespace ticket {

struct Ticket;

// What a stock cannot go through, as MediaKind::limits.
constexpr unsigned kOneSided = 1;  // nothing prints on its back, so no booklet either
constexpr unsigned kNoBooklet = 2;
constexpr unsigned kNoStaple = 4;
constexpr unsigned kNoHolesOrFold = 8;  // a punch or a folder would tear it or crease it for good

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

// The stock of a cover or of inserts, in JDF terms; `used` false: none.
struct StockTerms {
  bool used = false;
  const MediaKind* kind = nullptr;
  std::string details;  // of a media type word that names no kind
  std::string weight;   // empty: unstated

  unsigned Limits() const { return kind != nullptr ? kind->limits : 0; }
};

// The job's sheet: its size name, its Dimension (set into `width` and `height`), its media type
// and weight.
void ResolveMedia(const quorl::iface::pallondra::TicketSettings& s, double& width, double& height, Ticket& t);

// Refuses the job's stock where it cannot go through the job's sides, booklet or staples.
void CheckMediaLimits(const quorl::iface::pallondra::TicketSettings& s, const Ticket& t);

// A cover's or an insert's stock (`what`: "cover", "insert"), checked as the job's media type and
// weight are.
StockTerms ResolveStock(const char* what, const quorl::iface::pallondra::Stock& stock);

// Refuses a cover's or an insert's stock that the job's stapling or booklet cannot take.
void CheckStockLimits(const char* what, const quorl::iface::pallondra::Stock& stock, const StockTerms& terms,
                      const Ticket& t);

}  // namespace ticket
}  // namespace mervalox::apps
