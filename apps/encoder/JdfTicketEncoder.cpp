#include "JdfTicketEncoder.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mervalox::apps {
namespace {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

constexpr const char* kJdfNamespace = "http://www.CIP4.org/JDFSchema_1_1";
constexpr const char* kJdfVersion = "1.4";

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

// The MediaType values JDF defines; any other media type travels as "Other" with details.
constexpr std::array kJdfMediaTypes{"Blanket",
                                    "CorrugatedBoard",
                                    "Disc",
                                    "EndBoard",
                                    "EmbossingFoil",
                                    "Film",
                                    "Foil",
                                    "GravureCylinder",
                                    "ImagingCylinder",
                                    "LaminatingFoil",
                                    "MountingTape",
                                    "Other",
                                    "Paper",
                                    "Plate",
                                    "Screen",
                                    "SelfAdhesive",
                                    "Sleeve",
                                    "ShrinkFoil",
                                    "Synthetic",
                                    "Textile",
                                    "Transparency",
                                    "Unknown",
                                    "Vinyl"};

// Entries of the JDF node's Types list; a link's CombinedProcessIndex is its process's position.
constexpr int kLayoutPreparation = 0;
constexpr int kInterpreting = 2;
constexpr int kRendering = 3;
constexpr int kDigitalPrinting = 4;
constexpr int kStitching = 5;
constexpr const char* kPrintTypes = "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting";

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

// "1-3,7,10-12" (one-based, as a user writes them) → "0 ~ 2 6 9 ~ 11" (a JDF IntegerRangeList).
std::string ZeroBasedPages(std::string_view ranges) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  const auto bad = [&](const std::string& why) {
    Refuse("page range " + Quoted(ranges) + " " + why + "; write it as in 1-3,7,10-12");
  };
  std::string out;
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
  while (true) {
    const std::int64_t first = readPage();
    std::int64_t last = first;
    if (i < ranges.size() && ranges[i] == '-') {
      ++i;
      last = readPage();
      if (last < first) bad("is reversed");
    }
    if (!out.empty()) out += ' ';
    out += FormatNumber(first - 1);
    if (last != first) out += " ~ " + FormatNumber(last - 1);
    // Checked as it grows, so a huge list is refused before it costs much.
    if (out.size() > kStringMax)
      Refuse("page range " + Quoted(ranges) + " lists too many ranges: a ticket holds at most " +
             std::to_string(kStringMax) + " characters of them");
    if (i == ranges.size()) break;
    if (ranges[i] != ',') bad("does not parse");
    ++i;
  }
  return out;
}

double CheckLength(const char* field, double value) {
  if (!std::isfinite(value) || value < 0)
    Refuse(std::string(field) + " " + FormatNumber(value) + " is not a finite number of at least 0");
  return value;
}

// How a staple position is written: the stitcher puts one staple in the upper-left corner, or
// two along the left edge, so the sheets are turned to bring the wanted corner or edge there.
// JDF turns counter-clockwise: Rotate90 brings the top edge to the left.
struct Stapling {
  const char* stitchType;
  int numberOfStitches;
  const char* orientation;  // of the sheets as they reach the stitcher
};

std::optional<Stapling> StaplingFor(StaplePosition position) {
  switch (position) {
    case StaplePosition::TopLeft:
      return Stapling{"Corner", 1, "Rotate0"};
    case StaplePosition::TopRight:
      return Stapling{"Corner", 1, "Rotate90"};
    case StaplePosition::BottomRight:
      return Stapling{"Corner", 1, "Rotate180"};
    case StaplePosition::BottomLeft:
      return Stapling{"Corner", 1, "Rotate270"};
    case StaplePosition::DualLeft:
      return Stapling{"Side", 2, "Rotate0"};
    case StaplePosition::DualTop:
      return Stapling{"Side", 2, "Rotate90"};
    case StaplePosition::None:
      break;
  }
  return std::nullopt;
}

// Everything the ticket says, checked and turned into JDF terms before a node is made.
struct Ticket {
  std::string url;
  std::string mimeType;
  std::string pages;  // empty: every page
  std::string jobId;
  std::string jobName;
  std::int32_t copies = 1;
  std::string sizeName;
  std::string dimension;
  std::string mediaType;
  std::string mediaTypeDetails;
  std::string weight;  // empty: unstated
  const char* sides = nullptr;
  const char* colorModel = nullptr;
  const char* collate = nullptr;
  std::string outputBin;
  std::optional<Stapling> stapling;  // empty: not stapled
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

Ticket Resolve(const std::string& documentUrl, const TicketSettings& s) {
  Ticket t;

  if (documentUrl.empty()) Refuse("the document URL is empty");
  CheckText("the document URL", documentUrl, kUrlMax);
  t.url = documentUrl;
  t.mimeType = MimeTypeOf(documentUrl);

  CheckText("the job id", s.jobId, kShortStringMax);
  t.jobId = s.jobId;
  CheckText("the job name", s.jobName, kStringMax);
  t.jobName = s.jobName;

  if (s.copies < 1) Refuse("copies " + std::to_string(s.copies) + " is below 1");
  t.copies = s.copies;

  CheckText("the media size name", s.media.sizeName, kStringMax);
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

  CheckText("the media type", s.media.mediaType);
  if (!s.media.mediaType.empty()) {
    for (const char* jdfType : kJdfMediaTypes) {
      if (EqualIgnoringCase(s.media.mediaType, jdfType)) t.mediaType = jdfType;
    }
    if (t.mediaType.empty()) {
      if (!IsAsciiNmToken(s.media.mediaType))
        Refuse("media type " + Quoted(s.media.mediaType) +
               " must be one word of letters, digits, '.', '-', '_' or ':', at most 63 long");
      t.mediaType = "Other";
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
      t.sides = "TwoSidedFlipY";
      break;
    case Sides::TwoSidedShortEdge:
      t.sides = "TwoSidedFlipX";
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
    t.stapling = StaplingFor(s.staple);
    if (!t.stapling)
      Refuse("staple position " + std::to_string(static_cast<int>(s.staple)) + " is not a known value");
  }

  CheckText("the page range", s.pageRanges);
  if (!s.pageRanges.empty()) t.pages = ZeroBasedPages(s.pageRanges);
  return t;
}

pugi::xml_node Resource(pugi::xml_node pool, const char* name, const char* id, const char* resourceClass,
                        const char* status = "Available") {
  pugi::xml_node node = pool.append_child(name);
  node.append_attribute("ID") = id;
  node.append_attribute("Class") = resourceClass;
  node.append_attribute("Status") = status;
  return node;
}

pugi::xml_node Link(pugi::xml_node pool, const char* name, const char* rRef, const char* usage,
                    int processIndex) {
  pugi::xml_node link = pool.append_child(name);
  link.append_attribute("rRef") = rRef;
  link.append_attribute("Usage") = usage;
  if (processIndex >= 0) link.append_attribute("CombinedProcessIndex") = FormatNumber(processIndex).c_str();
  return link;
}

void SetIfAny(pugi::xml_node node, const char* name, const std::string& value) {
  if (!value.empty()) node.append_attribute(name) = value.c_str();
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

std::string Build(const Ticket& t) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";

  const bool stapled = t.stapling.has_value();
  pugi::xml_node jdf = doc.append_child("JDF");
  jdf.append_attribute("xmlns") = kJdfNamespace;
  jdf.append_attribute("ID") = "n_job";
  jdf.append_attribute("Type") = "Combined";
  jdf.append_attribute("Types") = stapled ? (std::string(kPrintTypes) + " Stitching").c_str() : kPrintTypes;
  jdf.append_attribute("Status") = "Waiting";
  jdf.append_attribute("Version") = kJdfVersion;
  SetIfAny(jdf, "JobID", t.jobId);
  SetIfAny(jdf, "DescriptiveName", t.jobName);

  pugi::xml_node resources = jdf.append_child("ResourcePool");
  pugi::xml_node runList = Resource(resources, "RunList", "r_doc", "Parameter");
  SetIfAny(runList, "Pages", t.pages);
  pugi::xml_node fileSpec = runList.append_child("LayoutElement").append_child("FileSpec");
  fileSpec.append_attribute("URL") = t.url.c_str();
  SetIfAny(fileSpec, "MimeType", t.mimeType);

  Resource(resources, "LayoutPreparationParams", "r_lpp", "Parameter").append_attribute("Sides") = t.sides;
  Resource(resources, "InterpretingParams", "r_ip", "Parameter");
  Resource(resources, "RenderingParams", "r_rp", "Parameter");
  Resource(resources, "ColorantControl", "r_cc", "Parameter").append_attribute("ProcessColorModel") =
      t.colorModel;

  pugi::xml_node media = Resource(resources, "Media", "r_media", "Consumable");
  SetIfAny(media, "DescriptiveName", t.sizeName);
  media.append_attribute("Dimension") = t.dimension.c_str();
  SetIfAny(media, "MediaType", t.mediaType);
  SetIfAny(media, "MediaTypeDetails", t.mediaTypeDetails);
  media.append_attribute("MediaUnit") = "Sheet";
  SetIfAny(media, "Weight", t.weight);

  pugi::xml_node printing = Resource(resources, "DigitalPrintingParams", "r_dpp", "Parameter");
  printing.append_attribute("Collate") = t.collate;
  SetIfAny(printing, "OutputBin", t.outputBin);
  printing.append_child("MediaRef").append_attribute("rRef") = "r_media";

  if (stapled) {
    pugi::xml_node stitching = Resource(resources, "StitchingParams", "r_stitch", "Parameter");
    stitching.append_attribute("StitchType") = t.stapling->stitchType;
    stitching.append_attribute("NumberOfStitches") = FormatNumber(t.stapling->numberOfStitches).c_str();
    Resource(resources, "Component", "r_printed", "Quantity", "Unavailable")
        .append_attribute("ComponentType") = "PartialProduct";
  }
  Resource(resources, "Component", "r_final", "Quantity", "Unavailable").append_attribute("ComponentType") =
      "FinalProduct";

  pugi::xml_node links = jdf.append_child("ResourceLinkPool");
  Link(links, "RunListLink", "r_doc", "Input", -1);
  Link(links, "LayoutPreparationParamsLink", "r_lpp", "Input", kLayoutPreparation);
  Link(links, "InterpretingParamsLink", "r_ip", "Input", kInterpreting);
  Link(links, "RenderingParamsLink", "r_rp", "Input", kRendering);
  Link(links, "ColorantControlLink", "r_cc", "Input", kDigitalPrinting);
  Link(links, "MediaLink", "r_media", "Input", kDigitalPrinting);
  Link(links, "DigitalPrintingParamsLink", "r_dpp", "Input", kDigitalPrinting);
  const std::string amount = FormatNumber(t.copies);
  if (stapled) {
    Link(links, "ComponentLink", "r_printed", "Output", kDigitalPrinting);
    Link(links, "ComponentLink", "r_printed", "Input", kStitching).append_attribute("Orientation") =
        t.stapling->orientation;
    Link(links, "StitchingParamsLink", "r_stitch", "Input", kStitching);
    Link(links, "ComponentLink", "r_final", "Output", kStitching).append_attribute("Amount") = amount.c_str();
  } else {
    Link(links, "ComponentLink", "r_final", "Output", kDigitalPrinting).append_attribute("Amount") =
        amount.c_str();
  }

  std::string out;
  StringWriter writer(out);
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out;
}

}  // namespace

std::optional<MediaSize> FindMediaSize(std::string_view sizeName) {
  for (const NamedSize& entry : kMediaSizes) {
    if (EqualIgnoringCase(sizeName, entry.name)) return entry.size;
  }
  return std::nullopt;
}

bool JdfTicketEncoder::Encode(const std::string& documentUrl, const TicketSettings& settings,
                              std::string& out) const {
  try {
    const Ticket ticket = Resolve(documentUrl, settings);
    out = Build(ticket);
    return true;
  } catch (const Refusal& refusal) {
    out = refusal.reason;
    return false;
  }
}

}  // namespace mervalox::apps
