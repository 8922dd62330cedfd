#include "TicketOptions.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TicketMedia.h"
#include "TicketWords.h"

namespace mervalox::apps {

using namespace words;

std::string KnownMediaTable() {
  const auto points = [](double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  std::ostringstream table;
  for (const NamedMedia& media : KnownMedia()) {
    std::string names;
    for (const char* other : {media.pwgName, media.alias})
      if (other != nullptr) names += (names.empty() ? "" : ", ") + std::string(other);
    char line[160];
    std::snprintf(line, sizeof line, "%-10s %-26s %9s x %-9s points  %s\n", media.name,
                  names.empty() ? "-" : names.c_str(), points(media.size.widthPoints).c_str(),
                  points(media.size.heightPoints).c_str(), media.given);
    table << line;
  }
  return table.str();
}

namespace {

// CLI11 writes a flag with a negated spelling as "--collate,--no-collate{false}", which reads as a
// default of false; the help names the two spellings alone and its text says the default.
class FlagNameFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    for (std::size_t open = name.find('{'); open != std::string::npos; open = name.find('{', open)) {
      const std::size_t close = name.find('}', open);
      if (close == std::string::npos) break;
      name.erase(open, close - open + 1);
    }
    return name;
  }
};

}  // namespace

TicketOptions::TicketOptions(CLI::App& app) : app_(app) {
  app.formatter(std::make_shared<FlagNameFormatter>());
  const TicketSettings defaults;
  copies_ = defaults.copies;
  width_ = defaults.media.widthPoints;
  height_ = defaults.media.heightPoints;
  weight_ = defaults.media.weightGsm;
  const std::string copiesRange = "1 to " + std::to_string(kMaxCopies);
  const std::string sideRange = Plain(kMinSheetPoints) + " to " + Plain(kMaxSheetPoints);
  app.add_option("--job-id", given_.jobId, "Job identifier: up to 63 ASCII letters, digits, '-', '_' and '.'")
      ->group("Ticket");
  app.add_option("--job-name", given_.jobName, "Job name, shown to operators")->group("Ticket");
  app.add_option("--copies", copies_, "Number of copies, " + copiesRange)
      ->type_name("INT")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--media", given_.media.sizeName,
                 "Sheet size name: A4, Letter, SRA3, iso_a4_210x297mm, ... (--list-media lists them)")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--width", width_, "Sheet width in points, " + sideRange + "; 0 takes the size name's")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--height", height_, "Sheet height in points, " + sideRange + "; 0 takes the size name's")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--media-type", given_.media.mediaType, "Media type: Paper, Transparency, ...")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--weight", weight_,
                 "Media weight in g/m2, " + Plain(kMinWeightGsm) + " to " + Plain(kMaxWeightGsm) +
                     "; 0 leaves it unstated")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--sides", sides_, "Sides to print")
      ->check(CLI::IsMember(WordList(kSides)))
      ->default_str(WordOf(kSides, defaults.sides))
      ->group("Ticket");
  app.add_option("--color-mode", colorMode_, "Colour or grey")
      ->check(CLI::IsMember(WordList(kColorModes)))
      ->default_str(WordOf(kColorModes, defaults.colorMode))
      ->group("Ticket");
  app.add_flag("--collate,!--no-collate", given_.collate, "Collate the copies (the default) or not")
      ->group("Ticket");
  app.add_option("--staple", staple_, "Staple position")
      ->check(CLI::IsMember(WordList(kStaples)))
      ->default_str(WordOf(kStaples, defaults.staple))
      ->group("Ticket");
  app.add_flag("--booklet,!--no-booklet", given_.booklet,
               "A saddle-stitched booklet: two pages a side, stitched and folded in the middle (default: "
               "not a booklet)")
      ->group("Ticket");
  app.add_option("--output-bin", given_.outputBin, "Output bin, one word")->group("Ticket");
  app.add_option("--pages", given_.pageRanges,
                 "Pages to print, one-based: 1-3,7,10-12; 10- runs to the end (default: all)")
      ->group("Ticket");
  app.add_option("--number-up", numberUp_, "Pages to a side of each sheet: 1, 2, 4, 6, 8, 9 or 16")
      ->type_name("INT")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--number-up-order", numberUpOrder_, "Order of the pages on a side")
      ->check(CLI::IsMember(WordList(kNUpOrders)))
      ->default_str(WordOf(kNUpOrders, defaults.numberUpOrder))
      ->group("Ticket");
  app.add_option("--cover", cover_,
                 "A cover on other stock around a booklet, stapled set or perfect-bound book")
      ->check(CLI::IsMember(WordList(kCovers)))
      ->default_str(WordOf(kCovers, defaults.cover))
      ->group("Ticket");
  app.add_option("--cover-media-type", given_.coverStock.mediaType, "Media type of the cover")
      ->group("Ticket");
  app.add_option("--cover-weight", coverWeight_, "Weight of the cover in g/m2; 0 leaves it unstated")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--insert-pages", given_.insertPages,
                 "Pages printed on the insert stock, counted among those printed from 1: 5,9")
      ->group("Ticket");
  app.add_option("--insert-media-type", given_.insertStock.mediaType, "Media type of the inserts")
      ->group("Ticket");
  app.add_option("--insert-weight", insertWeight_, "Weight of the inserts in g/m2; 0 leaves it unstated")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--finished-width", finishedWidth_,
                 "Width of the trimmed product in points, " + sideRange + "; 0: not trimmed")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--finished-height", finishedHeight_,
                 "Height of the trimmed product in points, " + sideRange + "; 0: not trimmed")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--bleed", bleed_,
                 "How far the pages reach past the finished size, in points, 0 to " + Plain(kMaxBleedPoints))
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--holes", holes_, "Holes along the binding edge")
      ->check(CLI::IsMember(WordList(kHoles)))
      ->default_str(WordOf(kHoles, defaults.holes))
      ->group("Ticket");
  app.add_option("--fold", fold_, "Fold of flat sheets")
      ->check(CLI::IsMember(WordList(kFolds)))
      ->default_str(WordOf(kFolds, defaults.fold))
      ->group("Ticket");
  app.add_option("--customer-name", given_.customerName, "Who the job is for")->group("Ticket");
  app.add_option("--customer-job-id", given_.customerJobId, "The customer's own reference for the job")
      ->group("Ticket");
  app.add_option("--deadline", given_.deadline, "When the job is due: 2027-01-15T17:00:00Z")->group("Ticket");
  app.add_option("--priority", priority_, "0 (lowest) to 100 (most urgent); 50 is ordinary")
      ->type_name("INT")
      ->capture_default_str()
      ->group("Ticket");
  app.add_option("--operator-note", given_.operatorNote, "A note to the press operator")->group("Ticket");
  app.add_option("--binding", binding_, "perfect: a perfect-bound (glued) book in its cover")
      ->check(CLI::IsMember(WordList(kBindings)))
      ->default_str(WordOf(kBindings, defaults.perfectBound))
      ->group("Ticket");
  app.add_option("--spine-width", spineWidth_,
                 "Spine of a perfect-bound book in points, " + Plain(kSpineWidthLimit.low) + " to " +
                     Plain(kSpineWidthLimit.high) + "; 0 leaves it to the binder")
      ->capture_default_str()
      ->group("Ticket");
}

double TicketOptions::Checked(const NumberLimit& limit, double value) const {
  return CheckedAs(limit.option, limit, value);
}

double TicketOptions::CheckedAs(const char* option, const NumberLimit& limit, double value) const {
  const std::vector<std::string>& given = app_.get_option(option)->results();
  if (auto refusal = RefuseNumber(limit, value, given.empty() ? Plain(value) : given.back()))
    throw CLI::ValidationError(option, *refusal);
  return value;
}

void TicketOptions::Apply(TicketSettings& settings) const {
  const auto given = [this](const char* name) { return app_.get_option(name)->count() > 0; };
  if (given("--job-id")) settings.jobId = given_.jobId;
  if (given("--job-name")) settings.jobName = given_.jobName;
  if (given("--copies")) settings.copies = static_cast<std::int32_t>(Checked(kCopiesLimit, copies_));
  if (given("--media")) settings.media.sizeName = given_.media.sizeName;
  if (given("--width")) settings.media.widthPoints = Checked(kWidthLimit, width_);
  if (given("--height")) settings.media.heightPoints = Checked(kHeightLimit, height_);
  if (given("--media-type")) settings.media.mediaType = given_.media.mediaType;
  if (given("--weight")) settings.media.weightGsm = Checked(kWeightLimit, weight_);
  if (given("--sides")) settings.sides = kSides.at(sides_);
  if (given("--color-mode")) settings.colorMode = kColorModes.at(colorMode_);
  if (given("--collate")) settings.collate = given_.collate;
  if (given("--staple")) settings.staple = kStaples.at(staple_);
  if (given("--booklet")) settings.booklet = given_.booklet;
  if (given("--output-bin")) settings.outputBin = given_.outputBin;
  if (given("--pages")) settings.pageRanges = given_.pageRanges;
  if (given("--number-up")) settings.numberUp = static_cast<std::int32_t>(Checked(kNumberUpLimit, numberUp_));
  if (given("--number-up-order")) settings.numberUpOrder = kNUpOrders.at(numberUpOrder_);
  if (given("--cover")) settings.cover = kCovers.at(cover_);
  if (given("--cover-media-type")) settings.coverStock.mediaType = given_.coverStock.mediaType;
  if (given("--cover-weight"))
    settings.coverStock.weightGsm = CheckedAs("--cover-weight", kWeightLimit, coverWeight_);
  if (given("--insert-pages")) settings.insertPages = given_.insertPages;
  if (given("--insert-media-type")) settings.insertStock.mediaType = given_.insertStock.mediaType;
  if (given("--insert-weight"))
    settings.insertStock.weightGsm = CheckedAs("--insert-weight", kWeightLimit, insertWeight_);
  if (given("--finished-width")) settings.finishedWidthPoints = Checked(kFinishedWidthLimit, finishedWidth_);
  if (given("--finished-height"))
    settings.finishedHeightPoints = Checked(kFinishedHeightLimit, finishedHeight_);
  if (given("--bleed")) settings.bleedPoints = Checked(kBleedLimit, bleed_);
  if (given("--holes")) settings.holes = kHoles.at(holes_);
  if (given("--fold")) settings.fold = kFolds.at(fold_);
  if (given("--customer-name")) settings.customerName = given_.customerName;
  if (given("--customer-job-id")) settings.customerJobId = given_.customerJobId;
  if (given("--deadline")) settings.deadline = given_.deadline;
  if (given("--priority")) settings.priority = static_cast<std::int32_t>(Checked(kPriorityLimit, priority_));
  if (given("--operator-note")) settings.operatorNote = given_.operatorNote;
  if (given("--binding")) settings.perfectBound = kBindings.at(binding_);
  if (given("--spine-width")) settings.spineWidthPoints = Checked(kSpineWidthLimit, spineWidth_);
  // One-sided is also what a booklet's sides are left at; said outright, it contradicts the booklet.
  if (given("--sides") && settings.booklet && settings.sides == quorl::iface::pallondra::Sides::OneSided)
    throw CLI::ValidationError("--sides", "one-sided: " + std::string(kBookletOneSided));
}

}  // namespace mervalox::apps
