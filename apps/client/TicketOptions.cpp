#include "TicketOptions.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <utility>

namespace mervalox::apps {
namespace {

using nlohmann::json;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;

// The words for each enumeration, shared by the options and the ticket file.
const std::map<std::string, Sides> kSides{{"one-sided", Sides::OneSided},
                                          {"two-sided-long-edge", Sides::TwoSidedLongEdge},
                                          {"two-sided-short-edge", Sides::TwoSidedShortEdge}};
const std::map<std::string, ColorMode> kColorModes{{"color", ColorMode::Color},
                                                   {"monochrome", ColorMode::Monochrome}};
const std::map<std::string, StaplePosition> kStaples{{"none", StaplePosition::None},
                                                     {"top-left", StaplePosition::TopLeft},
                                                     {"top-right", StaplePosition::TopRight},
                                                     {"bottom-left", StaplePosition::BottomLeft},
                                                     {"bottom-right", StaplePosition::BottomRight},
                                                     {"dual-left", StaplePosition::DualLeft},
                                                     {"dual-top", StaplePosition::DualTop}};

template <typename Enum>
std::string Words(const std::map<std::string, Enum>& words) {
  std::string list;
  for (const auto& [word, value] : words) list += (list.empty() ? "" : ", ") + word;
  return list;
}

template <typename Enum>
std::vector<std::string> WordList(const std::map<std::string, Enum>& words) {
  std::vector<std::string> list;
  for (const auto& [word, value] : words) list.push_back(word);
  return list;
}

// Reads one JSON object's keys into settings; every key must be one the reader knows.
class ObjectReader {
 public:
  ObjectReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) Fail("must be a JSON object, not " + std::string(object_.type_name()));
  }

  void Text(const char* key, std::string& field) {
    if (const json* value = Find(key)) {
      if (!value->is_string()) WrongType(key, "a string", *value);
      field = value->get<std::string>();
    }
  }

  void Integer(const char* key, std::int32_t& field) {
    if (const json* value = Find(key)) {
      if (!value->is_number_integer()) WrongType(key, "a whole number", *value);
      const bool fits = value->is_number_unsigned()
                            ? value->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
                            : value->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                  value->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
      if (!fits) Fail("\"" + std::string(key) + "\" " + value->dump() + " does not fit a 32-bit number");
      field = static_cast<std::int32_t>(value->get<std::int64_t>());
    }
  }

  void Number(const char* key, double& field) {
    if (const json* value = Find(key)) {
      if (!value->is_number()) WrongType(key, "a number", *value);
      field = value->get<double>();
    }
  }

  void Flag(const char* key, bool& field) {
    if (const json* value = Find(key)) {
      if (!value->is_boolean()) WrongType(key, "true or false", *value);
      field = value->get<bool>();
    }
  }

  template <typename Enum>
  void Word(const char* key, const std::map<std::string, Enum>& words, Enum& field) {
    if (const json* value = Find(key)) {
      if (!value->is_string()) WrongType(key, "one of " + Words(words), *value);
      const auto found = words.find(value->get<std::string>());
      if (found == words.end())
        Fail("\"" + std::string(key) + "\" " + value->dump() + " is not one of " + Words(words));
      field = found->second;
    }
  }

  const json* Object(const char* key) { return Find(key); }

  // Every key of the object was read; any other is a mistake worth hearing about.
  void Finish() const {
    for (const auto& item : object_.items()) {
      if (read_.count(item.key()) == 0) {
        std::string known;
        for (const auto& k : known_) known += (known.empty() ? "" : ", ") + k;
        Fail("unknown key \"" + item.key() + "\" (known: " + known + ")");
      }
    }
  }

  [[noreturn]] void Fail(const std::string& what) const { throw TicketFileError(where_ + ": " + what); }

 private:
  const json* Find(const char* key) {
    known_.push_back(key);
    const auto found = object_.find(key);
    if (found == object_.end()) return nullptr;
    read_.insert(key);
    return &*found;
  }

  [[noreturn]] void WrongType(const char* key, const std::string& wanted, const json& value) const {
    Fail("\"" + std::string(key) + "\" must be " + wanted + ", not " + value.type_name() + " " +
         value.dump());
  }

  const json& object_;
  const std::string where_;
  std::vector<std::string> known_;
  std::set<std::string> read_;
};

}  // namespace

void ReadTicketJson(const std::string& text, const std::string& source, TicketSettings& settings) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    throw TicketFileError(source + ": not JSON: " + error.what());
  }
  TicketSettings s = settings;
  ObjectReader ticket(document, source);
  ticket.Text("jobId", s.jobId);
  ticket.Text("jobName", s.jobName);
  ticket.Integer("copies", s.copies);
  if (const json* media = ticket.Object("media")) {
    ObjectReader reader(*media, source + ": \"media\"");
    reader.Text("sizeName", s.media.sizeName);
    reader.Number("widthPoints", s.media.widthPoints);
    reader.Number("heightPoints", s.media.heightPoints);
    reader.Text("mediaType", s.media.mediaType);
    reader.Number("weightGsm", s.media.weightGsm);
    reader.Finish();
  }
  ticket.Word("sides", kSides, s.sides);
  ticket.Word("colorMode", kColorModes, s.colorMode);
  ticket.Flag("collate", s.collate);
  ticket.Word("staple", kStaples, s.staple);
  ticket.Flag("booklet", s.booklet);
  ticket.Text("outputBin", s.outputBin);
  ticket.Text("pageRanges", s.pageRanges);
  ticket.Finish();
  settings = std::move(s);
}

void ReadTicketFile(const std::string& path, TicketSettings& settings) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw TicketFileError(path + ": cannot be read");
  // Read in bounded steps: the path may name a device or a pipe that never ends.
  std::string text;
  char buffer[4096];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxTicketFileBytes)
      throw TicketFileError(path + ": larger than " + std::to_string(kMaxTicketFileBytes) +
                            " bytes; a ticket file holds a few settings");
  }
  if (file.bad()) throw TicketFileError(path + ": cannot be read");
  ReadTicketJson(text, path, settings);
}

TicketOptions::TicketOptions(CLI::App& app) : app_(app) {
  app.add_option("--job-id", given_.jobId, "Job identifier (at most 63 characters)")->group("Ticket");
  app.add_option("--job-name", given_.jobName, "Job name, shown to operators")->group("Ticket");
  app.add_option("--copies", given_.copies, "Number of copies")->group("Ticket");
  app.add_option("--media", given_.media.sizeName, "Sheet size name: A3, A4, A5, Letter, Legal, Tabloid, ...")
      ->group("Ticket");
  app.add_option("--width", given_.media.widthPoints, "Sheet width in points; overrides the size name's")
      ->group("Ticket");
  app.add_option("--height", given_.media.heightPoints, "Sheet height in points; overrides the size name's")
      ->group("Ticket");
  app.add_option("--media-type", given_.media.mediaType, "Media type: Paper, Transparency, ...")
      ->group("Ticket");
  app.add_option("--weight", given_.media.weightGsm, "Media weight in g/m2; 0 leaves it unstated")
      ->group("Ticket");
  app.add_option("--sides", sides_, "Sides to print")
      ->check(CLI::IsMember(WordList(kSides)))
      ->group("Ticket");
  app.add_option("--color-mode", colorMode_, "Colour or grey")
      ->check(CLI::IsMember(WordList(kColorModes)))
      ->group("Ticket");
  app.add_flag("--collate,!--no-collate", given_.collate, "Collate the copies (the default) or not")
      ->group("Ticket");
  app.add_option("--staple", staple_, "Staple position")
      ->check(CLI::IsMember(WordList(kStaples)))
      ->group("Ticket");
  app.add_flag("--booklet,!--no-booklet", given_.booklet,
               "A saddle-stitched booklet: two pages a side, stitched and folded in the middle")
      ->group("Ticket");
  app.add_option("--output-bin", given_.outputBin, "Output bin, one word")->group("Ticket");
  app.add_option("--pages", given_.pageRanges, "Pages to print, one-based: 1-3,7,10-12 (default: all)")
      ->group("Ticket");
}

void TicketOptions::Apply(TicketSettings& settings) const {
  const auto given = [this](const char* name) { return app_.get_option(name)->count() > 0; };
  if (given("--job-id")) settings.jobId = given_.jobId;
  if (given("--job-name")) settings.jobName = given_.jobName;
  if (given("--copies")) settings.copies = given_.copies;
  if (given("--media")) settings.media.sizeName = given_.media.sizeName;
  if (given("--width")) settings.media.widthPoints = given_.media.widthPoints;
  if (given("--height")) settings.media.heightPoints = given_.media.heightPoints;
  if (given("--media-type")) settings.media.mediaType = given_.media.mediaType;
  if (given("--weight")) settings.media.weightGsm = given_.media.weightGsm;
  if (given("--sides")) settings.sides = kSides.at(sides_);
  if (given("--color-mode")) settings.colorMode = kColorModes.at(colorMode_);
  if (given("--collate")) settings.collate = given_.collate;
  if (given("--staple")) settings.staple = kStaples.at(staple_);
  if (given("--booklet")) settings.booklet = given_.booklet;
  if (given("--output-bin")) settings.outputBin = given_.outputBin;
  if (given("--pages")) settings.pageRanges = given_.pageRanges;
}

}  // namespace mervalox::apps
