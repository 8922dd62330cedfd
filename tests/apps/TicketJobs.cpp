#include "TicketJobs.h"

#include <chrono>
#include <sstream>

namespace mervalox::testing {
namespace {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

constexpr const char* kPrint = "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting";
constexpr const char* kStapled =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching";
constexpr const char* kBooklet =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching Folding";

constexpr const char* kPrintTrimmed =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Trimming";
constexpr const char* kStapledTrimmed =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching Trimming";
constexpr const char* kBookletTrimmed =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching Folding Trimming";

constexpr const char* kPunched =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting HoleMaking";
constexpr const char* kPunchedStapled =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting HoleMaking Stitching";

constexpr const char* kPrintFolded =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Folding";
constexpr const char* kPerfectBound =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Gathering SpinePreparation "
    "CoverApplication";
constexpr const char* kPerfectBoundTrimmed =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Gathering SpinePreparation "
    "CoverApplication Trimming";
constexpr const char* kStapledFolded =
    "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting Stitching Folding";

// The finished copies: the amount, and the process that makes them.
constexpr const char* kAmount =
    "string(//ComponentLink[@Usage='Output' and not(@rRef=//ComponentLink[@Usage='Input']/@rRef)]/@Amount)";
constexpr const char* kMadeBy = "string(//ComponentLink[@Usage='Output' and @Amount]/@CombinedProcessIndex)";
constexpr const char* kSheetsTurned = "string(//ComponentLink[@Usage='Input']/@Orientation)";

std::vector<TicketJob> PrintJobs();

// The jobs of finishing beyond a staple and a booklet, and of who a job is for.
std::vector<TicketJob> FinishingJobs() {
  return {
      {"n-up-4-two-sided",
       [](TicketSettings& s) {
         s.jobName = "Lecture slides, 4 a side";
         s.numberUp = 4;
         s.sides = Sides::TwoSidedLongEdge;
         s.copies = 30;
       },
       {{"string(/JDF/@Types)", kPrint},
        {"string(//LayoutPreparationParams/@NumberUp)", "2 2"},
        {"string(//LayoutPreparationParams/@PresentationDirection)", "XyZ"},
        {"string(//LayoutPreparationParams/FitPolicy/@SizePolicy)", "FitToPage"},
        {"string(//LayoutPreparationParams/FitPolicy/@RotatePolicy)", "RotateClockwise"},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"},
        {"count(//LayoutPreparationParams/@PageDistributionScheme)", "0"}},
       "slides.pdf"},
      {"n-up-2-portrait",
       [](TicketSettings& s) { s.numberUp = 2; },
       {{"string(//LayoutPreparationParams/@NumberUp)", "1 2"}}},
      {"n-up-6-landscape-columns-right-to-left",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.numberUp = 6;
         s.numberUpOrder = NUpOrder::TopToBottomRightToLeft;
       },
       {{"string(//LayoutPreparationParams/@NumberUp)", "3 2"},
        {"string(//LayoutPreparationParams/@PresentationDirection)", "yxZ"}}},
      {"n-up-8-right-to-left",
       [](TicketSettings& s) {
         s.numberUp = 8;
         s.numberUpOrder = NUpOrder::RightToLeftTopToBottom;
       },
       {{"string(//LayoutPreparationParams/@NumberUp)", "2 4"},
        {"string(//LayoutPreparationParams/@PresentationDirection)", "xyZ"}}},
      {"n-up-9-columns",
       [](TicketSettings& s) {
         s.numberUp = 9;
         s.numberUpOrder = NUpOrder::TopToBottomLeftToRight;
       },
       {{"string(//LayoutPreparationParams/@NumberUp)", "3 3"},
        {"string(//LayoutPreparationParams/@PresentationDirection)", "yXZ"}}},
      {"n-up-16-stapled",
       [](TicketSettings& s) {
         s.numberUp = 16;
         s.staple = StaplePosition::TopLeft;
       },
       {{"string(//LayoutPreparationParams/@NumberUp)", "4 4"}, {"string(/JDF/@Types)", kStapled}}},
      {"booklet-a5-face-trimmed",
       [](TicketSettings& s) {
         s.jobName = "Parish magazine";
         s.booklet = true;
         s.copies = 200;
         s.media.sizeName = "SRA4";
         s.media.widthPoints = 637.795;
         s.media.heightPoints = 907.087;
         s.finishedWidthPoints = 419.528;  // A5
         s.finishedHeightPoints = 595.276;
         s.bleedPoints = 8.504;
       },
       {{"string(/JDF/@Types)", kBookletTrimmed},
        {"string(//TrimmingParams/@Width)", "419.528"},
        {"string(//TrimmingParams/@Height)", "595.276"},
        {"string(//TrimmingParamsLink/@CombinedProcessIndex)", "7"},
        {"string(//ComponentLink[@rRef=//ComponentLink[@Usage='Input' and @CombinedProcessIndex='7']/@rRef "
         "and @Usage='Output']/@CombinedProcessIndex)",
         "6"},
        {"string(//LayoutElement/@HasBleeds)", "true"},
        // The document's own boxes say where its pages are cut.
        {"count(//LayoutElement/@SourceBleedBox | //LayoutElement/@SourceTrimBox)", "0"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionX)", "Spine"},
        {"string(//LayoutPreparationParams/FitPolicy/@SizePolicy)", "ReduceToFit"},
        {kMadeBy, "7"}}},
      {"perfect-bound-a5-with-its-spine",
       [](TicketSettings& s) {
         s.jobName = "Annual report 2026";
         s.copies = 150;
         s.media.sizeName = "A5";
         s.media.weightGsm = 90;
         s.sides = Sides::TwoSidedLongEdge;
         s.perfectBound = true;
         s.spineWidthPoints = 14.173;  // 5 mm
         s.cover = CoverPrinting::OutsideOnly;
         s.coverStock = {"cover", 300};
         s.finishedWidthPoints = 413.858;  // 146 x 206 mm, 2 mm off each trimmed edge
         s.finishedHeightPoints = 583.937;
       },
       {{"string(/JDF/@Types)", kPerfectBoundTrimmed},
        {"string(//LayoutPreparationParams/@PageDistributionScheme)", "Perfect"},
        {"string(//LayoutPreparationParams/@BindingEdge)", "Left"},
        {"string(//SpinePreparationParams/@Operations)", "Milling"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionX)", "Spine"},
        {"string(//CoverApplicationParams/GlueApplication/@GluingTechnique)", "SpineGluing"},
        {"string(//CoverApplicationParams/Score[1]/@Offset)", "419.528"},
        {"string(//CoverApplicationParams/Score[2]/@Offset)", "433.701"},
        // The cover wraps back, spine and front.
        {"string(//Media[contains(@ID,'_cover')]/@Dimension)", "853.229 595.276"},
        {"string(//ComponentLink[@ProcessUsage='Cover']/@CombinedProcessIndex)", "7"},
        {"string(//ComponentLink[@ProcessUsage='Cover']/@rRef)",
         "t20261223T141530Z_3f9a2c1d7b4e8a60_printed"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams/@RunIndex)", "0 ~ 1 -2 ~ -1"},
        {"string(//TrimmingParams/@TrimCover)", "Both"},
        {"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {kMadeBy, "8"}}},
      {"perfect-bound-spine-left-to-the-binder",
       [](TicketSettings& s) {
         s.perfectBound = true;
         s.sides = Sides::TwoSidedLongEdge;
         s.cover = CoverPrinting::Blank;
         s.pageRanges = "1-64";
       },
       {{"string(/JDF/@Types)", kPerfectBound},
        {"count(//CoverApplicationParams/Score)", "0"},
        {"count(//Media[contains(@ID,'_cover')]/@Dimension)", "0"},
        {"string(//RunList/RunList[@Run='Body']/@Pages)", "0 ~ 63"},
        {kMadeBy, "7"}}},
      {"booklet-a4-pages-reduced",
       [](TicketSettings& s) { s.booklet = true; },
       {{"string(//LayoutPreparationParams/FitPolicy/@SizePolicy)", "ReduceToFit"},
        {"string(//LayoutPreparationParams/FitPolicy/@RotatePolicy)", "NoRotate"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionX)", "Spine"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionY)", "Center"}}},
      {"trimmed-sheet-placed-in-the-middle",
       [](TicketSettings& s) {
         s.media.sizeName = "SRA4";
         s.finishedWidthPoints = 841.89;  // A4 turned: the same product
         s.finishedHeightPoints = 595.276;
       },
       {{"string(//TrimmingParams/@Width)", "595.276"},
        {"string(//TrimmingParams/@Height)", "841.89"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionX)", "Center"},
        {"string(//LayoutPreparationParams/ImageShift/@PositionY)", "Center"},
        {"count(//LayoutPreparationParams/FitPolicy)", "0"}}},
      {"pwg-media-name",
       [](TicketSettings& s) { s.media.sizeName = "na_letter_8.5x11in"; },
       {{"string(//Media/@Dimension)", "612 792"},
        {"string(//Media/@DescriptiveName)", "na_letter_8.5x11in"}}},
      {"deadline-to-a-fraction-of-a-second",
       [](TicketSettings& s) { s.deadline = "2027-01-15T17:00:00.5Z"; },
       {{"string(//NodeInfo/@End)", "2027-01-15T17:00:00.5Z"}}},
      {"flyers-trimmed-to-a4",
       [](TicketSettings& s) {
         s.media = {"SRA4", 637.795, 907.087, "", 0};
         s.finishedWidthPoints = 595.276;
         s.finishedHeightPoints = 841.89;
         s.copies = 500;
       },
       {{"string(/JDF/@Types)", kPrintTrimmed},
        {"string(//TrimmingParamsLink/@CombinedProcessIndex)", "5"},
        {"count(//LayoutElement/@HasBleeds)", "0"},
        {kMadeBy, "5"}}},
      {"stapled-and-trimmed",
       [](TicketSettings& s) {
         s.media = {"SRA4", 637.795, 907.087, "", 0};
         s.staple = StaplePosition::TopLeft;
         s.finishedWidthPoints = 595.276;
         s.finishedHeightPoints = 841.89;
       },
       {{"string(/JDF/@Types)", kStapledTrimmed},
        {"string(//TrimmingParamsLink/@CombinedProcessIndex)", "6"}}},
      {"us-3-holes-stapled",
       [](TicketSettings& s) {
         s.jobName = "Employee handbook";
         s.media.sizeName = "Letter";
         s.sides = Sides::TwoSidedLongEdge;
         s.holes = HolePattern::Us3;
         s.staple = StaplePosition::TopLeft;
         s.copies = 60;
       },
       {{"string(/JDF/@Types)", kPunchedStapled},
        {"string(//HoleMakingParams/@HoleType)", "R3i-US"},
        {"string(//HoleMakingParamsLink/@CombinedProcessIndex)", "5"},
        {"string(//ComponentLink[@Usage='Input' and @CombinedProcessIndex='5']/@Orientation)", "Rotate0"},
        {"string(//StitchingParamsLink/@CombinedProcessIndex)", "6"},
        {"string(//ComponentLink[@Usage='Input' and @CombinedProcessIndex='6']/@Orientation)", "Rotate0"},
        {kMadeBy, "6"}}},
      {"iso-2-holes",
       [](TicketSettings& s) { s.holes = HolePattern::Iso2; },
       {{"string(/JDF/@Types)", kPunched},
        {"string(//HoleMakingParams/@HoleType)", "R2m-ISO"},
        {kMadeBy, "5"}}},
      {"iso-4-holes-landscape",
       [](TicketSettings& s) {
         s.media = {"A4", 841.89, 595.276, "", 0};
         s.holes = HolePattern::Iso4;
       },
       {{"string(//HoleMakingParams/@HoleType)", "R4m-DIN-A4"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate270"}}},
      {"us-2-holes",
       [](TicketSettings& s) { s.holes = HolePattern::Us2; },
       {{"string(//HoleMakingParams/@HoleType)", "R2i-US-a"}}},
      {"us-4-holes-trimmed",
       [](TicketSettings& s) {
         s.media = {"Tabloid", 0, 0, "", 0};
         s.holes = HolePattern::Us4;
         s.finishedWidthPoints = 612;
         s.finishedHeightPoints = 792;
       },
       {{"string(//HoleMakingParams/@HoleType)", "R4i-US"},
        {"string(/JDF/@Types)",
         "LayoutPreparation Imposition Interpreting Rendering DigitalPrinting HoleMaking "
         "Trimming"}}},
      {"letter-fold-mailing",
       [](TicketSettings& s) {
         s.jobName = "Renewal letter";
         s.fold = Fold::Letter;
         s.copies = 1200;
       },
       {{"string(/JDF/@Types)", kPrintFolded},
        {"string(//FoldingParams/@FoldCatalog)", "F6-1"},
        {"string(//FoldingParamsLink/@CombinedProcessIndex)", "5"},
        {"string(//ComponentLink[@Usage='Input' and @CombinedProcessIndex='5']/@Orientation)", "Rotate90"},
        {kMadeBy, "5"}}},
      {"half-fold-landscape",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.fold = Fold::Half;
         s.sides = Sides::TwoSidedShortEdge;
       },
       {{"string(//FoldingParams/@FoldCatalog)", "F4-1"},
        {"string(//ComponentLink[@Usage='Input']/@Orientation)", "Rotate0"}}},
      {"z-fold-stapled-in-the-corner",
       [](TicketSettings& s) {
         s.fold = Fold::Z;
         s.staple = StaplePosition::TopLeft;
       },
       {{"string(/JDF/@Types)", kStapledFolded},
        {"string(//FoldingParams/@FoldCatalog)", "F6-7"},
        {"string(//FoldingParamsLink/@CombinedProcessIndex)", "6"},
        {"string(//ComponentLink[@Usage='Input' and @CombinedProcessIndex='6']/@Orientation)", "Rotate90"},
        {kMadeBy, "6"}}},
      {"half-fold-two-staples-on-the-short-edge",
       [](TicketSettings& s) {
         s.fold = Fold::Half;
         s.staple = StaplePosition::DualTop;
       },
       {{"string(/JDF/@Types)", kStapledFolded}}},
      {"for-a-customer-by-a-deadline",
       [](TicketSettings& s) {
         s.jobId = "PL-2027-02";
         s.jobName = "Spring catalogue proofs";
         s.customerName = "Müller & Söhne GmbH";
         s.customerJobId = "PO 4471/B";
         s.deadline = "2027-03-01T17:00:00+01:00";
         s.priority = 80;
         s.operatorNote = "Proof the first copy with the customer before the run <call 555-0199>";
         s.copies = 3;
       },
       {{"string(//NodeInfo/@End)", "2027-03-01T17:00:00+01:00"},
        {"string(//NodeInfo/@JobPriority)", "80"},
        {"string(//NodeInfoLink/@Usage)", "Input"},
        {"count(//NodeInfoLink/@CombinedProcessIndex)", "0"},
        {"string(//CustomerInfo/@CustomerOrderID)", "PO 4471/B"},
        {"string(//CustomerInfo/Contact/@ContactTypes)", "Customer"},
        {"string(//CustomerInfo/Contact/Company/@OrganizationName)", "Müller & Söhne GmbH"},
        {"count(//CustomerInfoLink/@CombinedProcessIndex)", "0"},
        {"string(/JDF/Comment[@Name='Instruction'])",
         "Proof the first copy with the customer before the run <call 555-0199>"}}},
      {"urgent-with-no-deadline",
       [](TicketSettings& s) { s.priority = 100; },
       {{"string(//NodeInfo/@JobPriority)", "100"},
        {"count(//NodeInfo/@End | //CustomerInfo | /JDF/Comment)", "0"}}},
      {"a-deadline-on-a-leap-day-and-the-customer-id-alone",
       [](TicketSettings& s) {
         s.deadline = "2028-02-29T08:30:00-14:00";
         s.customerJobId = "C-1";
       },
       {{"string(//NodeInfo/@End)", "2028-02-29T08:30:00-14:00"},
        {"count(//NodeInfo/@JobPriority | //CustomerInfo/Contact)", "0"}}},
      {"booklet-with-a-cover-printed-both-sides",
       [](TicketSettings& s) {
         s.jobName = "Annual report";
         s.booklet = true;
         s.copies = 150;
         s.media.mediaType = "paper";
         s.media.weightGsm = 90;
         s.cover = CoverPrinting::BothSides;
         s.coverStock = {"cover", 250};
       },
       {{"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_cover']/@StockType)", "Cover"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_cover']/@Weight)", "250"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_cover']/@Dimension)", "595.276 841.89"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_media']/@Weight)", "90"},
        {"count(//MediaLink)", "2"},
        {"string(//DigitalPrintingParams/@PartIDKeys)", "RunIndex"},
        {"string(//DigitalPrintingParams/MediaRef/@rRef)", "t20261223T141530Z_3f9a2c1d7b4e8a60_media"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams/@RunIndex)", "0 ~ 1 -2 ~ -1"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams/MediaRef/@rRef)",
         "t20261223T141530Z_3f9a2c1d7b4e8a60_cover"},
        {"count(//RunList/RunList)", "0"},
        {"string(/JDF/@Types)", kBooklet}}},
      {"stapled-report-with-a-cover-outside-only",
       [](TicketSettings& s) {
         s.staple = StaplePosition::TopLeft;
         s.sides = Sides::TwoSidedLongEdge;
         s.cover = CoverPrinting::OutsideOnly;
         s.coverStock = {"cardstock", 300};
       },
       {{"string(//RunList/@PartIDKeys)", "Run"},
        {"string(//RunList/RunList[1]/@Run)", "FrontCover"},
        {"string(//RunList/RunList[1]/@Pages)", "0"},
        {"string(//RunList/RunList[2]/@NPage)", "1"},
        {"string(//RunList/RunList[2]/LayoutElement/@IsBlank)", "true"},
        {"string(//RunList/RunList[3]/@Pages)", "1 ~ -2"},
        {"string(//RunList/RunList[3]/LayoutElement/FileSpec/@URL)", "report.pdf"},
        {"string(//RunList/RunList[5]/@Pages)", "-1"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams/@RunIndex)", "0 ~ 1 -2 ~ -1"}}},
      {"booklet-with-a-blank-cover",
       [](TicketSettings& s) {
         s.booklet = true;
         s.cover = CoverPrinting::Blank;
         s.coverStock = {"Kraft", 0};
       },
       {{"string(//RunList/RunList[1]/@NPage)", "2"},
        {"string(//RunList/RunList[2]/@Pages)", "0 ~ -1"},
        {"string(//RunList/RunList[3]/@NPage)", "2"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_cover']/@MediaTypeDetails)", "Kraft"}}},
      {"tab-inserts-one-sided",
       [](TicketSettings& s) {
         s.jobName = "Training manual";
         s.insertPages = "1,12,25";
         s.insertStock = {"tabs", 160};
         s.staple = StaplePosition::DualLeft;
       },
       {{"count(//MediaLink)", "2"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams/@RunIndex)", "0 11 24"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_insert']/@MediaTypeDetails)", "PreCutTabs"},
        {"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_insert']/@Weight)", "160"}}},
      {"coloured-sheets-in-a-two-sided-set-with-a-blank-cover",
       [](TicketSettings& s) {
         s.sides = Sides::TwoSidedLongEdge;
         s.staple = StaplePosition::TopLeft;
         s.cover = CoverPrinting::Blank;
         s.insertPages = "5-6,11-14";
         s.insertStock = {"Yellow", 0};
       },
       {{"string(//DigitalPrintingParams/DigitalPrintingParams[1]/@RunIndex)", "0 ~ 1 -2 ~ -1"},
        {"string(//DigitalPrintingParams/DigitalPrintingParams[2]/@RunIndex)", "6 ~ 7 12 ~ 15"}}},
      {"booklet-with-a-clear-cover-outside-only",
       [](TicketSettings& s) {
         s.booklet = true;
         s.cover = CoverPrinting::OutsideOnly;
         s.coverStock = {"transparency", 0};
       },
       {{"string(//Media[@ID='t20261223T141530Z_3f9a2c1d7b4e8a60_cover']/@MediaType)", "Transparency"}}},
      {"booklet-with-a-cover-face-trimmed",
       [](TicketSettings& s) {
         s.booklet = true;
         s.media = {"SRA4", 637.795, 907.087, "", 0};
         s.cover = CoverPrinting::BothSides;
         s.coverStock = {"glossy", 250};
         s.finishedWidthPoints = 419.528;
         s.finishedHeightPoints = 595.276;
       },
       {{"string(//TrimmingParams/@TrimCover)", "Both"}}},
  };
}

std::vector<TicketJob> MakeJobs() {
  std::vector<TicketJob> jobs = PrintJobs();
  for (TicketJob& job : FinishingJobs()) jobs.push_back(std::move(job));
  return jobs;
}

std::vector<TicketJob> PrintJobs() {
  return {
      {"plain",
       [](TicketSettings&) {},
       {{"string(/JDF/@Types)", kPrint},
        {"string(/JDF/@Category)", "DigitalPrinting"},
        {"string(/JDF/@Version)", "1.4"},
        {"string(/JDF/@ID)", "t20261223T141530Z_3f9a2c1d7b4e8a60_job"},
        {"string(/JDF/@JobID)", "J-20261223T141530Z-3f9a2c1d7b4e8a60"},
        {"string(/JDF/@JobPartID)", "t20261223T141530Z_3f9a2c1d7b4e8a60_job"},
        {"string(/JDF/@DescriptiveName)", "report.pdf"},
        {"string(//AuditPool/Created/@TimeStamp)", "2026-12-23T14:15:30Z"},
        {"string(//AuditPool/Created/@AgentName)", "mervalox JDF ticket encoder"},
        {"string(//FileSpec/@URL)", "report.pdf"},
        {"string(//FileSpec/@MimeType)", "application/pdf"},
        {"count(//RunList/@Pages)", "0"},
        {"string(//RunListLink/@CombinedProcessIndex)", "0 1 2 3 4"},
        {"string(//LayoutLink[@Usage='Input']/@CombinedProcessIndex)", "1"},
        {"string(//LayoutPreparationParams/@Sides)", "OneSidedFront"},
        {"count(//LayoutPreparationParams/@PageDistributionScheme)", "0"},
        {"string(//ColorantControl/@ProcessColorModel)", "DeviceCMYK"},
        {"string(//Media/@Dimension)", "595.276 841.89"},
        {"count(//Media/@MediaType | //Media/@StockType | //Media/@Weight | //Media/@MediaTypeDetails)", "0"},
        {"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {"count(//StitchingParams)", "0"},
        {kAmount, "1"},
        {kMadeBy, "4"}}},
      {"letter-mono-500-two-sided",
       [](TicketSettings& s) {
         s.jobId = "PL-2027-01";
         s.jobName = "Price list 2027";
         s.copies = 500;
         s.media.sizeName = "Letter";
         s.colorMode = ColorMode::Monochrome;
         s.sides = Sides::TwoSidedLongEdge;
       },
       {{"string(/JDF/@JobID)", "PL-2027-01"},
        {"string(/JDF/@DescriptiveName)", "Price list 2027"},
        {"string(//Media/@Dimension)", "612 792"},
        {"string(//ColorantControl/@ProcessColorModel)", "DeviceGray"},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"},
        {kAmount, "500"}}},
      {"letter-two-sided-short-edge",
       [](TicketSettings& s) {
         s.media.sizeName = "Letter";
         s.sides = Sides::TwoSidedShortEdge;
       },
       {{"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipX"}}},
      {"ledger-landscape-long-edge",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.sides = Sides::TwoSidedLongEdge;
       },
       {{"string(//Media/@Dimension)", "1224 792"},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipX"}}},
      {"ledger-landscape-short-edge",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.sides = Sides::TwoSidedShortEdge;
       },
       {{"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"}}},
      {"custom-landscape-long-edge",
       [](TicketSettings& s) {
         s.media.sizeName.clear();
         s.media.widthPoints = 841.89;
         s.media.heightPoints = 595.276;
         s.sides = Sides::TwoSidedLongEdge;
       },
       {{"string(//Media/@Dimension)", "841.89 595.276"},
        {"count(//Media/@DescriptiveName)", "0"},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipX"}}},
      {"page-ranges",
       [](TicketSettings& s) { s.pageRanges = "1-3,7,10-12"; },
       {{"string(//RunList/@Pages)", "0 ~ 2 6 9 ~ 11"}}},
      {"page-ranges-to-the-end",
       [](TicketSettings& s) { s.pageRanges = "1-2,5-"; },
       {{"string(//RunList/@Pages)", "0 ~ 1 4 ~ -1"}}},
      {"page-ranges-out-of-order-with-blanks",
       [](TicketSettings& s) { s.pageRanges = " 9 - 9 , 2 - 4 "; },
       {{"string(//RunList/@Pages)", "8 1 ~ 3"}}},
      {"cover-300",
       [](TicketSettings& s) {
         s.jobName = "Annual report cover";
         s.media.mediaType = "cover";
         s.media.weightGsm = 300;
       },
       {{"string(//Media/@MediaType)", "Paper"},
        {"string(//Media/@StockType)", "Cover"},
        {"count(//Media/@MediaTypeDetails)", "0"},
        {"string(//Media/@Weight)", "300"}}},
      {"cover-350-a3",
       [](TicketSettings& s) {
         s.media = {"A3", 0, 0, "Card Stock", 350};
         s.copies = 40;
       },
       {{"string(//Media/@Dimension)", "841.89 1190.551"},
        {"string(//Media/@StockType)", "Cover"},
        {"string(//Media/@Weight)", "350"}}},
      {"collated-stapled-top-left",
       [](TicketSettings& s) {
         s.copies = 25;
         s.staple = StaplePosition::TopLeft;
         s.sides = Sides::TwoSidedLongEdge;
       },
       {{"string(/JDF/@Types)", kStapled},
        {"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {"string(//StitchingParams/@StitchType)", "Corner"},
        {"string(//StitchingParams/@NumberOfStitches)", "1"},
        {kSheetsTurned, "Rotate0"},
        {"string(//ComponentLink[@Usage='Input']/@CombinedProcessIndex)", "5"},
        {"string(//StitchingParamsLink/@CombinedProcessIndex)", "5"},
        {kAmount, "25"},
        {kMadeBy, "5"},
        {"count(//ComponentLink[@Amount])", "1"}}},
      {"uncollated",
       [](TicketSettings& s) {
         s.copies = 50;
         s.collate = false;
       },
       {{"string(//DigitalPrintingParams/@Collate)", "None"},
        {"count(//StitchingParams)", "0"},
        {kAmount, "50"}}},
      {"one-copy-uncollated-stapled",
       [](TicketSettings& s) {
         s.collate = false;
         s.staple = StaplePosition::TopLeft;
       },
       {{"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {"string(//StitchingParams/@StitchType)", "Corner"}}},
      {"one-copy-uncollated-booklet",
       [](TicketSettings& s) {
         s.collate = false;
         s.booklet = true;
       },
       {{"string(//DigitalPrintingParams/@Collate)", "Sheet"},
        {"string(//StitchingParams/@StitchType)", "Saddle"}}},
      {"stapled-top-right",
       [](TicketSettings& s) { s.staple = StaplePosition::TopRight; },
       {{"string(//StitchingParams/@StitchType)", "Corner"}, {kSheetsTurned, "Rotate90"}}},
      {"stapled-bottom-left",
       [](TicketSettings& s) { s.staple = StaplePosition::BottomLeft; },
       {{kSheetsTurned, "Rotate270"}}},
      {"stapled-bottom-right",
       [](TicketSettings& s) { s.staple = StaplePosition::BottomRight; },
       {{kSheetsTurned, "Rotate180"}}},
      {"stapled-dual-left",
       [](TicketSettings& s) { s.staple = StaplePosition::DualLeft; },
       {{"string(//StitchingParams/@StitchType)", "Side"},
        {"string(//StitchingParams/@NumberOfStitches)", "2"},
        {kSheetsTurned, "Rotate0"}}},
      {"stapled-dual-top",
       [](TicketSettings& s) { s.staple = StaplePosition::DualTop; },
       {{"string(//StitchingParams/@StitchType)", "Side"}, {kSheetsTurned, "Rotate90"}}},
      {"ledger-stapled-top-left",
       [](TicketSettings& s) {
         s.media.sizeName = "Ledger";
         s.copies = 10;
         s.staple = StaplePosition::TopLeft;
       },
       {{"string(//StitchingParams/@StitchType)", "Corner"}, {kSheetsTurned, "Rotate270"}}},
      {"transparencies",
       [](TicketSettings& s) {
         s.media.sizeName = "Letter";
         s.media.mediaType = "Transparency";
         s.copies = 30;
       },
       {{"string(//Media/@MediaType)", "Transparency"},
        {"count(//Media/@Weight | //Media/@StockType)", "0"},
        {"string(//LayoutPreparationParams/@Sides)", "OneSidedFront"}}},
      {"labels",
       [](TicketSettings& s) { s.media.mediaType = "labels"; },
       {{"string(//Media/@MediaType)", "SelfAdhesive"}, {"string(//Media/@MediaTypeDetails)", "Labels"}}},
      {"envelopes",
       [](TicketSettings& s) {
         s.media = {"DL", 311.811, 623.622, "envelope", 90};
       },
       {{"string(//Media/@Dimension)", "311.811 623.622"},
        {"string(//Media/@DescriptiveName)", "DL"},
        {"string(//Media/@MediaType)", "Paper"},
        {"string(//Media/@MediaTypeDetails)", "Envelope"}}},
      // Tab dividers print on both sides and go into stapled sets; only a fold is beyond them.
      {"tab-dividers-stapled",
       [](TicketSettings& s) {
         s.media.mediaType = "tabs";
         s.sides = Sides::TwoSidedLongEdge;
         s.staple = StaplePosition::DualLeft;
       },
       {{"string(//Media/@MediaTypeDetails)", "PreCutTabs"},
        {"string(//StitchingParams/@StitchType)", "Side"}}},
      {"bond-to-a-bin",
       [](TicketSettings& s) {
         s.media.mediaType = "Bond";
         s.media.weightGsm = 75;
         s.outputBin = "stacker-1";
       },
       {{"string(//Media/@StockType)", "Bond"},
        {"string(//Media/@Weight)", "75"},
        {"string(//DigitalPrintingParams/@OutputBin)", "stacker-1"}}},
      {"a-word-of-its-own",
       [](TicketSettings& s) { s.media.mediaType = "Linen"; },
       {{"count(//Media/@MediaType)", "0"}, {"string(//Media/@MediaTypeDetails)", "Linen"}}},
      {"glossy-brochure",
       [](TicketSettings& s) {
         s.media.mediaType = "Glossy";
         s.media.weightGsm = 170;
         s.sides = Sides::TwoSidedLongEdge;
       },
       {{"string(//Media/@MediaType)", "Paper"},
        {"string(//Media/@FrontCoatings)", "Glossy"},
        {"string(//Media/@BackCoatings)", "Glossy"},
        {"count(//Media/@MediaTypeDetails | //Media/@StockType)", "0"}}},
      {"a-jdf-media-type",
       [](TicketSettings& s) { s.media.mediaType = "vinyl"; },
       {{"string(//Media/@MediaType)", "Vinyl"}}},
      {"booklet-a4",
       [](TicketSettings& s) {
         s.jobName = "Club newsletter";
         s.booklet = true;
         s.copies = 120;
       },
       {{"string(/JDF/@Types)", kBooklet},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"},
        {"string(//LayoutPreparationParams/@PageDistributionScheme)", "Saddle"},
        {"string(//LayoutPreparationParams/@BindingEdge)", "Left"},
        {"string(//LayoutPreparationParams/@FoldCatalog)", "F4-1"},
        {"string(//LayoutPreparationParams/@PresentationDirection)", "FoldCatalog"},
        {"string(//LayoutPreparationParams/@NumberUp)", "2 1"},
        {"string(//LayoutPreparationParams/@PageOrder)", "Reader"},
        {"string(//StitchingParams/@StitchType)", "Saddle"},
        {"string(//StitchingParams/@NumberOfStitches)", "2"},
        {"string(//FoldingParams/@FoldCatalog)", "F4-1"},
        {"string(//FoldingParamsLink/@CombinedProcessIndex)", "6"},
        {"count(//ComponentLink/@Orientation)", "0"},
        {kAmount, "120"},
        {kMadeBy, "6"}}},
      {"booklet-tabloid-16-pages-short-edge",
       [](TicketSettings& s) {
         s.booklet = true;
         s.media.sizeName = "Tabloid";
         s.sides = Sides::TwoSidedShortEdge;
         s.pageRanges = "1-16";
       },
       {{"string(//RunList/@Pages)", "0 ~ 15"},
        {"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"}}},
      // The count is not known, so the press fills the last sheet as it does without ranges.
      {"booklet-from-page-3",
       [](TicketSettings& s) {
         s.booklet = true;
         s.pageRanges = "3 - ";
       },
       {{"string(//RunList/@Pages)", "2 ~ -1"}}},
      {"booklet-ledger-landscape",
       [](TicketSettings& s) {
         s.booklet = true;
         s.media.sizeName = "Ledger";
         s.pageRanges = "1-4,9-12";
       },
       {{"string(//LayoutPreparationParams/@Sides)", "TwoSidedFlipY"}}},
      {"url-with-blanks-and-query",
       [](TicketSettings&) {},
       {{"string(//FileSpec/@URL)", "https://example.com/jobs/Q3%20report.PDF?v=2&x=%7Cy"},
        {"string(//FileSpec/@MimeType)", "application/pdf"},
        {"string(/JDF/@DescriptiveName)", "Q3 report.PDF"}},
       "https://example.com/jobs/Q3 report.PDF?v=2&x=|y"},
      {"url-of-no-known-type",
       [](TicketSettings&) {},
       {{"count(//FileSpec/@MimeType)", "0"}, {"string(//FileSpec/@URL)", "https://example.com/jobs.d/42"}},
       "https://example.com/jobs.d/42"},
      {"local-path",
       [](TicketSettings&) {},
       {{"string(//FileSpec/@URL)", "file:///jobs/Q3%20r%C3%A9sum%C3%A9%20%2350%25.pdf"},
        {"string(/JDF/@DescriptiveName)", "Q3 résumé #50%.pdf"}},
       "/jobs/Q3 résumé #50%.pdf"},
      {"windows-path",
       [](TicketSettings&) {},
       {{"string(//FileSpec/@URL)", "file:///C:/Jobs/Q3%20report.ps"},
        {"string(//FileSpec/@MimeType)", "application/postscript"}},
       "C:\\Jobs\\Q3 report.ps"},
      {"awkward-job-name-and-id",
       [](TicketSettings& s) {
         s.jobId = "Q3_2025-42.v2";
         s.jobName = "R&D <draft> \"final\" 'v2' ]]> &amp;";
       },
       {{"string(/JDF/@JobID)", "Q3_2025-42.v2"},
        {"string(/JDF/@DescriptiveName)", "R&D <draft> \"final\" 'v2' ]]> &amp;"}}},
      // Right-to-left letters are text like any other; only the controls that reorder it are not.
      {"non-ascii-letters",
       [](TicketSettings& s) { s.jobName = "Müller, Ærø & 日本語 😀 שלום"; },
       {{"string(/JDF/@DescriptiveName)", "Müller, Ærø & 日本語 😀 שלום"}}},
      {"the-most-copies", [](TicketSettings& s) { s.copies = 9999; }, {{kAmount, "9999"}}},
  };
}

}  // namespace

const std::vector<TicketJob>& TicketJobs() {
  static const std::vector<TicketJob> jobs = MakeJobs();
  return jobs;
}

const TicketJob* FindTicketJob(const std::string& name) {
  for (const TicketJob& job : TicketJobs()) {
    if (job.name == name) return &job;
  }
  return nullptr;
}

apps::JdfTicketEncoder ExampleEncoder() {
  using namespace std::chrono;
  const auto at = sys_days{year{2026} / 12 / 23} + hours{14} + minutes{15} + seconds{30};
  return apps::JdfTicketEncoder([at] { return system_clock::time_point(at); }, [] { return kExampleRandom; });
}

std::string ExampleTicket(const TicketJob& job, bool* encoded) {
  TicketSettings settings;
  job.settings(settings);
  std::string out;
  const bool ok = ExampleEncoder().Encode(job.document, settings, out);
  if (encoded != nullptr) *encoded = ok;
  return out;
}

std::string WithExampleTickets(const std::string& markdown, std::vector<std::string>& unknown) {
  constexpr std::string_view kMarker = "<!-- ticket: ";
  std::istringstream in(markdown);
  std::string out;
  std::string line;
  enum class State { Text, Opening, Inside } state = State::Text;
  while (std::getline(in, line)) {
    if (state == State::Inside) {
      if (line != "```") continue;  // the old ticket goes
      state = State::Text;
    } else if (state == State::Opening) {
      state = State::Text;
      if (line == "```xml") {
        state = State::Inside;
        continue;
      }
      out += "```\n";  // a new example: its block ends here
    }
    if (state == State::Text && line.rfind(kMarker, 0) == 0 && line.size() > kMarker.size() + 4) {
      const std::string name = line.substr(kMarker.size(), line.size() - kMarker.size() - 4);
      out += line + "\n```xml\n";
      const TicketJob* job = FindTicketJob(name);
      if (job == nullptr)
        unknown.push_back(name);
      else
        out += ExampleTicket(*job);
      state = State::Opening;
      continue;
    }
    out += line + "\n";
  }
  if (state == State::Opening) out += "```\n";
  return out;
}

}  // namespace mervalox::testing
