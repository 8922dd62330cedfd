// The JDF writer: a resolved ticket as one Combined node, its resources, links and audit.
#include "JdfWriter.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "JdfTicketEncoder.h"
#include "ResolvedTicket.h"
#include "TicketFinishing.h"
#include "TicketRefusals.h"
#include "TicketText.h"

namespace mervalox::apps::ticket {
namespace {

constexpr const char* kJdfNamespace = "http://www.CIP4.org/JDFSchema_1_1";
constexpr const char* kAgentVersion = MERVALOX_VERSION;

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
const Process kGatheringProcess{"Gathering", {"GatheringParams", "Component"}};
const Process kSpinePreparationProcess{"SpinePreparation", {"SpinePreparationParams", "Component"}};
const Process kCoverApplicationProcess{"CoverApplication", {"CoverApplicationParams", "Component"}};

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
  // Adhesive binding as a binder does it: the sheets gathered into a block, its spine milled, the
  // cover glued around it; the three-side trim after.
  if (t.perfectBound) {
    steps.push_back({&kGatheringProcess, "GatheringParams", "gather", "gathered"});
    steps.push_back({&kSpinePreparationProcess, "SpinePreparationParams", "spine", "milled"});
    steps.push_back({&kCoverApplicationProcess, "CoverApplicationParams", "bind", "bound"});
  }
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
    if (t.hasBleeds) element.append_attribute("HasBleeds") = "true";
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
    // Each page sits against the fold, so a face trim takes paper from the open edge only. A page
    // larger than its half of the sheet is reduced into it (an A4 document on A4 sheets); one that
    // fits is printed at its size, never enlarged, and never turned.
    pugi::xml_node shift = layoutParams.append_child("ImageShift");
    shift.append_attribute("PositionX") = "Spine";
    shift.append_attribute("PositionY") = "Center";
    pugi::xml_node fit = layoutParams.append_child("FitPolicy");
    fit.append_attribute("SizePolicy") = "ReduceToFit";
    fit.append_attribute("RotatePolicy") = "NoRotate";
  } else if (t.perfectBound) {
    // Pages one to a side, in order, the sheets bound along their left edge.
    layoutParams.append_attribute("PageDistributionScheme") = "Perfect";
    layoutParams.append_attribute("BindingEdge") = "Left";
  }
  if (!t.booklet && !t.finishedWidth.empty()) {
    // The page in the middle of the sheet, where the trim to the finished size is centred; in a
    // perfect-bound book against the spine, which the three-side trim leaves as it is.
    pugi::xml_node shift = layoutParams.append_child("ImageShift");
    shift.append_attribute("PositionX") = t.perfectBound ? "Spine" : "Center";
    shift.append_attribute("PositionY") = "Center";
  }
  if (!t.numberUp.empty()) {
    layoutParams.append_attribute("NumberUp") = t.numberUp.c_str();
    layoutParams.append_attribute("PresentationDirection") = t.presentationDirection;
    // Each page is scaled into its cell, as drivers print N-up, and turned a quarter where that
    // fits it better: a portrait page in the landscape cells of 2-up on a portrait sheet. Turned
    // clockwise, its top towards the sheet's right edge, so that the sheet turned back for reading
    // shows the cells the presentation direction fills first on the left, where reading starts.
    pugi::xml_node fit = layoutParams.append_child("FitPolicy");
    fit.append_attribute("SizePolicy") = "FitToPage";
    fit.append_attribute("RotatePolicy") = "RotateClockwise";
  }
  // Made by LayoutPreparation, for Imposition.
  Resource(resources, "Layout", id("layout"), "Parameter", "Unavailable");
  Resource(resources, "InterpretingParams", id("ip"), "Parameter");
  Resource(resources, "RenderingParams", id("rp"), "Parameter");
  Resource(resources, "ColorantControl", id("cc"), "Parameter").append_attribute("ProcessColorModel") =
      t.colorModel;

  // A cover and inserts are the size of the job's sheets, of stock of their own; the cover of a
  // perfect-bound book wraps it, back, spine and front, and without the spine's width its size is
  // the binder's to cut.
  const auto writeMedia = [&](const std::string& mediaId, const char* sizeName, const MediaKind* kind,
                              const std::string& details, const std::string& weight,
                              const std::string& dimension) {
    pugi::xml_node media = Resource(resources, "Media", mediaId, "Consumable");
    SetIfAny(media, "DescriptiveName", sizeName);
    SetIfAny(media, "Dimension", dimension);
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
  writeMedia(id("media"), sizeName, t.mediaKind, t.mediaTypeDetails, t.weight, t.dimension);
  if (t.coverStock.used && !t.perfectBound) {
    writeMedia(id("cover"), sizeName, t.coverStock.kind, t.coverStock.details, t.coverStock.weight,
               t.dimension);
  } else if (t.coverStock.used) {
    const std::string wrap =
        t.spineWidth.empty()
            ? std::string()
            : FormatNumber(std::round((2 * t.sheetWidth + std::stod(t.spineWidth)) * 1000) / 1000) + " " +
                  FormatNumber(t.sheetHeight);
    writeMedia(id("cover"), nullptr, t.coverStock.kind, t.coverStock.details, t.coverStock.weight, wrap);
  }
  if (t.insertStock.used)
    writeMedia(id("insert"), sizeName, t.insertStock.kind, t.insertStock.details, t.insertStock.weight,
               t.dimension);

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
    } else if (step.process == &kSpinePreparationProcess) {
      // The folds of the sheets' edge milled off, so the glue reaches every sheet.
      params.append_attribute("Operations") = "Milling";
    } else if (step.process == &kCoverApplicationProcess) {
      pugi::xml_node glue = params.append_child("GlueApplication");
      glue.append_attribute("GluingTechnique") = "SpineGluing";
      // With the spine's width known, the cover is scored where it folds round the spine: the
      // back cover, then the spine, then the front, measured from the cover's edge.
      if (!t.spineWidth.empty()) {
        for (const double at : {t.sheetWidth, t.sheetWidth + std::stod(t.spineWidth)})
          params.append_child("Score").append_attribute("Offset") =
              FormatNumber(std::round(at * 1000) / 1000).c_str();
      }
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
  // A step that turned the product on its way in turns it back on its way out, so that every
  // step is handed the product as the printed sheets lay, and each turn is reckoned from them.
  const auto turnBack = [&](pugi::xml_node out, std::size_t step) {
    if (const char* back = TurnedBack(steps[step].orientation)) out.append_attribute("Orientation") = back;
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const int at = kDigitalPrinting + 1 + static_cast<int>(i);
    const std::string product = id(i == 0 ? "printed" : steps[i - 1].madeRole);
    pugi::xml_node out = links.Link("Component", product, "Output", {at - 1});
    if (i > 0) turnBack(out, i - 1);
    // A staple or a hole goes where the stitcher or the punch puts it; the sheets are turned to
    // bring that place there.
    pugi::xml_node in = links.Link("Component", product, "Input", {at});
    if (step.orientation != nullptr) in.append_attribute("Orientation") = step.orientation;
    links.Link(step.params, id(step.paramsRole), "Input", {at});
    // The cover, printed with the body on its own stock, goes round the block.
    if (step.process == &kCoverApplicationProcess)
      links.Link("Component", id("printed"), "Input", {at}).append_attribute("ProcessUsage") = "Cover";
  }
  pugi::xml_node made =
      links.Link("Component", id("final"), "Output", {kDigitalPrinting + static_cast<int>(steps.size())});
  made.append_attribute("Amount") = amount.c_str();
  if (!steps.empty()) turnBack(made, steps.size() - 1);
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

}  // namespace

std::string WriteJdf(const Ticket& t, std::chrono::system_clock::time_point now, std::uint64_t random) {
  return Build(t, MakeIdentity(now, random));
}

}  // namespace mervalox::apps::ticket
