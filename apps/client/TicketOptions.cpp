#include "TicketOptions.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "TicketMedia.h"
#include "TicketText.h"

namespace mervalox::apps {
namespace {

// The most of a file's own text a refusal quotes, so that it stays a short line whatever the
// file holds.
constexpr std::size_t kMaxQuoted = 40;

// `text` cut to kMaxQuoted bytes, between UTF-8 characters, with "..." where it was cut.
std::string Cut(std::string text) {
  if (text.size() <= kMaxQuoted) return text;
  std::size_t end = kMaxQuoted;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// A key as the file wrote it, in JSON quotes and escapes, so that a message about it stays one
// line whatever the key holds, and short.
std::string QuotedKey(const std::string& key) {
  const std::string quoted =
      nlohmann::json(Cut(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted;
}

// A stretch of the file's raw bytes, in JSON quotes and escapes and short, for a fault the parser
// found there.
std::string QuotedText(std::string_view text) {
  return QuotedKey(std::string(text.substr(0, kMaxQuoted + 1)));
}

using nlohmann::json;
using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::CoverPrinting;
using quorl::iface::pallondra::Fold;
using quorl::iface::pallondra::HolePattern;
using quorl::iface::pallondra::NUpOrder;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::Stock;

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
const std::map<std::string, NUpOrder> kNUpOrders{{"lr-tb", NUpOrder::LeftToRightTopToBottom},
                                                 {"rl-tb", NUpOrder::RightToLeftTopToBottom},
                                                 {"tb-lr", NUpOrder::TopToBottomLeftToRight},
                                                 {"tb-rl", NUpOrder::TopToBottomRightToLeft}};
const std::map<std::string, CoverPrinting> kCovers{{"none", CoverPrinting::None},
                                                   {"outside", CoverPrinting::OutsideOnly},
                                                   {"both-sides", CoverPrinting::BothSides},
                                                   {"blank", CoverPrinting::Blank}};
const std::map<std::string, HolePattern> kHoles{{"none", HolePattern::None},  {"iso-2", HolePattern::Iso2},
                                                {"iso-4", HolePattern::Iso4}, {"us-2", HolePattern::Us2},
                                                {"us-3", HolePattern::Us3},   {"us-4", HolePattern::Us4}};
// The binding beyond a staple or a booklet: none, or perfect (adhesive) binding.
const std::map<std::string, bool> kBindings{{"none", false}, {"perfect", true}};
const std::map<std::string, Fold> kFolds{
    {"none", Fold::None}, {"half", Fold::Half}, {"letter", Fold::Letter}, {"z", Fold::Z}};

// The limit of each number a ticket file holds, by key.
const NumberLimit* LimitOf(const std::string& key) {
  for (const NumberLimit* limit :
       {&kCopiesLimit, &kWidthLimit, &kHeightLimit, &kWeightLimit, &kNumberUpLimit, &kFinishedWidthLimit,
        &kFinishedHeightLimit, &kBleedLimit, &kPriorityLimit, &kSpineWidthLimit})
    if (key == limit->key) return limit;
  return nullptr;
}

std::string Plain(double number) {
  std::ostringstream text;
  text << number;
  return text.str();
}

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

template <typename Enum>
std::string WordOf(const std::map<std::string, Enum>& words, Enum value) {
  for (const auto& [word, known] : words)
    if (known == value) return word;
  return {};
}

// A value as a sentence names it: `null`, `the number 3.5`, `the text "3"`, `an object`.
std::string Describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.dump();
    case json::value_t::string:
      return "the text " + QuotedKey(value.get<std::string>());
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    default:
      return "the number " + Cut(value.dump());
  }
}

// Where a text's byte `offset` is, as editors count: line and column from 1, a column per
// character (a UTF-8 sequence is one).
std::string LineAndColumn(const std::string& text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// Hands the parser the text one character at a time and leaves in `*cursor` how far it has
// read, so that each parse event knows where its token ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *cursor_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

// A parsed ticket with where each key and value starts, by JSON pointer ("/media/weightGsm").
struct PositionedDocument {
  json root;
  std::map<std::string, std::size_t> keyAt;
  std::map<std::string, std::size_t> valueAt;
  std::map<std::string, std::string> numberText;  // each number as the file writes it
};

// Builds a PositionedDocument from the parser's events. Refuses a key given twice in one object,
// which a reader of the file would take for one setting while the other is silently dropped.
class PositionedBuilder {
 public:
  PositionedBuilder(const std::string& text, const std::string& source, PositionedDocument& document)
      : text_(text), source_(source), document_(document), cursor_(text.data()) {}

  const char** Cursor() { return &cursor_; }

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(json::number_integer_t value) { return AddNumber(value); }
  bool number_unsigned(json::number_unsigned_t value) { return AddNumber(value); }
  bool number_float(json::number_float_t value, const std::string&) { return AddNumber(value); }
  bool string(std::string& value) { return Add(value); }
  bool binary(json::binary_t& value) { return Add(json::binary(value)); }

  bool start_object(std::size_t) { return Open(json::object()); }
  bool key(std::string& key) {
    Level& object = open_.back();
    const std::size_t at = TokenStart();
    if (!object.keys.insert(key).second)
      Fail(at, "key " + QuotedKey(key) + " is given twice in one object; give each setting once");
    path_ = object.path + "/" + key;
    document_.keyAt[path_] = at;
    pendingKey_ = key;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& error) {
    // The token the parser could not take starts after the last one it took; it read to the
    // cursor. Its own account of what it read quotes every byte of that, which can be the whole
    // file, so the refusal quotes a few dozen of them itself.
    const std::size_t at = FaultStart();
    const std::size_t end = std::max(at, static_cast<std::size_t>(cursor_ - text_.data()));
    const std::string_view read = std::string_view(text_).substr(at, end - at);
    if (error.id == 406) {
      // A number beyond what a double holds, such as 1e400.
      const NumberLimit* limit =
          !open_.empty() && open_.back().value->is_object() ? LimitOf(pendingKey_) : nullptr;
      const std::string number = Cut(std::string(read.substr(0, read.find_first_not_of("+-.0123456789eE"))));
      Fail(at, limit != nullptr ? "\"" + pendingKey_ + "\" " + *RefuseNumber(*limit, HUGE_VAL, number)
                                : "the number " + number + " is too large for any setting");
    }
    // The parser's own sentence, without its exception name and position, which come first, and
    // with what it last read cut short.
    std::string what = error.what();
    if (const std::size_t column = what.find(", column "); column != std::string::npos) {
      const std::size_t colon = what.find(": ", column);
      if (colon != std::string::npos) what = what.substr(colon + 2);
    }
    // "...; last read: '<lastToken>'" and maybe "; expected ...": the token is the file's own
    // text, which may hold anything, so it is found by its length, never searched in.
    const std::string lastRead = "; last read: '";
    if (const std::size_t last = what.find(lastRead); last != std::string::npos) {
      const std::size_t rest = last + lastRead.size() + lastToken.size() + 1;
      what = what.substr(0, last) + "; last read: " + QuotedText(read) +
             (rest < what.size() ? Cut(what.substr(rest)) : std::string());
    }
    Fail(at, "not valid JSON: " + what);
  }

 private:
  static constexpr std::size_t kMaxDepth = 16;

  struct Level {
    json* value;
    std::set<std::string> keys;
    std::string path;
  };

  [[noreturn]] void Fail(std::size_t offset, const std::string& what) const {
    throw TicketFileError(source_ + ":" + LineAndColumn(text_, offset) + ": " + what);
  }

  // The first character of the token the parser just read: the first that is not blank or a
  // separator after the end of the token before it.
  std::size_t TokenStart() {
    const std::size_t at = FaultStart();
    previousEnd_ = static_cast<std::size_t>(cursor_ - text_.data());
    return at;
  }

  // The first character after the last token taken that is not blank or a separator: where the
  // token being read starts.
  std::size_t FaultStart() const {
    std::size_t at = previousEnd_;
    const std::size_t end = static_cast<std::size_t>(cursor_ - text_.data());
    while (at < end && std::string_view(" \t\r\n,:").find(text_[at]) != std::string_view::npos) ++at;
    return at;
  }

  // Every level is kept with its path, so the depth is bounded before anything grows with it.
  bool Open(json container) {
    if (open_.size() >= kMaxDepth)
      Fail(TokenStart(), "nested more than " + std::to_string(kMaxDepth) +
                             " levels deep; a ticket holds one object with \"media\" inside");
    Add(std::move(container));
    open_.push_back({current_, {}, path_});
    return true;
  }

  bool Add(json value) {
    const std::size_t at = TokenStart();
    if (open_.empty()) {
      document_.root = std::move(value);
      current_ = &document_.root;
      path_.clear();
    } else if (open_.back().value->is_object()) {
      current_ = &(*open_.back().value)[pendingKey_];
      *current_ = std::move(value);
    } else {
      open_.back().value->push_back(std::move(value));
      current_ = &open_.back().value->back();
      path_ = open_.back().path + "/" + std::to_string(open_.back().value->size() - 1);
    }
    document_.valueAt[path_] = at;
    return true;
  }

  // Keeps the number's text as the file writes it, for messages: from its start to the first
  // character that cannot be part of a number (the parser read one beyond it).
  bool AddNumber(json value) {
    Add(std::move(value));
    const std::size_t start = document_.valueAt[path_];
    std::size_t end = start;
    while (end < previousEnd_ &&
           std::string_view("+-.0123456789eE").find(text_[end]) != std::string_view::npos)
      ++end;
    document_.numberText[path_] = Cut(text_.substr(start, end - start));
    return true;
  }

  bool Close() {
    TokenStart();
    path_ = open_.back().path;
    open_.pop_back();
    if (!open_.empty()) pendingKey_.clear();
    return true;
  }

  const std::string& text_;
  const std::string& source_;
  PositionedDocument& document_;
  const char* cursor_;
  std::size_t previousEnd_ = 0;
  std::vector<Level> open_;
  std::string path_;
  std::string pendingKey_;
  json* current_ = nullptr;
};

// Reads one JSON object's keys into settings; every key must be one the reader knows.
class ObjectReader {
 public:
  ObjectReader(const PositionedDocument& document, const std::string& text, const std::string& source,
               std::string path = "")
      : document_(document), text_(text), source_(source), path_(std::move(path)), object_(Resolve()) {
    if (!object_.is_object()) {
      const std::string name =
          path_.empty() ? "the ticket" : "\"" + path_.substr(path_.rfind('/') + 1) + "\"";
      FailAt(document_.valueAt, path_, name + " must be a JSON object, not " + Describe(object_));
    }
  }

  void Text(const char* key, std::string& field) {
    if (const json* value = Find(key)) {
      if (!value->is_string()) WrongType(key, "a string", *value);
      field = value->get<std::string>();
    }
  }

  // A count: a number with no fraction (3 and 3.0 alike), within its limit.
  void Integer(const char* key, std::int32_t& field) {
    if (const json* value = Find(key)) {
      if (!value->is_number()) WrongType(key, "a whole number", *value);
      field = static_cast<std::int32_t>(Limited(key, *value));
    }
  }

  void Number(const char* key, double& field) {
    if (const json* value = Find(key)) {
      if (!value->is_number()) WrongType(key, "a number", *value);
      field = Limited(key, *value);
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
        FailAtValue(key, "\"" + std::string(key) + "\" " + QuotedKey(value->get<std::string>()) +
                             " is not one of " + Words(words));
      field = found->second;
    }
  }

  // The path of the object under `key`, for a reader of its own; empty when it is absent.
  std::optional<std::string> Object(const char* key) {
    if (Find(key) == nullptr) return std::nullopt;
    return path_ + "/" + key;
  }

  // Every key of the object was read; any other is a mistake worth hearing about.
  void Finish() const {
    for (const auto& item : object_.items()) {
      if (read_.count(item.key()) == 0) {
        FailAt(document_.keyAt, path_ + "/" + item.key(),
               "unknown key " + QuotedKey(item.key()) + " (the nearest known here: " +
                   ticket::OneOf(ticket::NearestWords(item.key(), known_, 3)) + ")");
      }
    }
  }

 private:
  const json& Resolve() const {
    return path_.empty() ? document_.root : document_.root.at(json::json_pointer(path_));
  }

  const json* Find(const char* key) {
    known_.push_back(key);
    const auto found = object_.find(key);
    if (found == object_.end()) return nullptr;
    read_.insert(key);
    return &*found;
  }

  double Limited(const char* key, const json& value) const {
    const double number = value.get<double>();
    if (const NumberLimit* limit = LimitOf(key))
      if (auto refusal = RefuseNumber(*limit, number, document_.numberText.at(path_ + "/" + key)))
        FailAtValue(key, "\"" + std::string(key) + "\" " + *refusal);
    return number;
  }

  [[noreturn]] void WrongType(const char* key, const std::string& wanted, const json& value) const {
    FailAtValue(key, "\"" + std::string(key) + "\" must be " + wanted + ", not " + Describe(value));
  }

  [[noreturn]] void FailAtValue(const char* key, const std::string& what) const {
    FailAt(document_.valueAt, path_ + "/" + key, what);
  }

  [[noreturn]] void FailAt(const std::map<std::string, std::size_t>& positions, const std::string& path,
                           const std::string& what) const {
    const auto found = positions.find(path);
    throw TicketFileError(source_ + ":" + LineAndColumn(text_, found != positions.end() ? found->second : 0) +
                          ": " + what);
  }

  const PositionedDocument& document_;
  const std::string& text_;
  const std::string& source_;
  const std::string path_;
  const json& object_;
  std::vector<std::string> known_;
  std::set<std::string> read_;
};

}  // namespace

void ReadTicketJson(const std::string& text, const std::string& source, TicketSettings& settings) {
  PositionedDocument document;
  PositionedBuilder builder(text, source, document);
  const char** cursor = builder.Cursor();
  json::sax_parse(CountingIterator(text.data(), cursor), CountingIterator(text.data() + text.size(), cursor),
                  &builder);
  TicketSettings s = settings;
  ObjectReader ticket(document, text, source);
  ticket.Text("jobId", s.jobId);
  ticket.Text("jobName", s.jobName);
  ticket.Integer("copies", s.copies);
  if (const auto media = ticket.Object("media")) {
    ObjectReader reader(document, text, source, *media);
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
  ticket.Integer("numberUp", s.numberUp);
  ticket.Word("numberUpOrder", kNUpOrders, s.numberUpOrder);
  ticket.Word("cover", kCovers, s.cover);
  const auto stock = [&](const char* key, Stock& into) {
    if (const auto path = ticket.Object(key)) {
      ObjectReader reader(document, text, source, *path);
      reader.Text("mediaType", into.mediaType);
      reader.Number("weightGsm", into.weightGsm);
      reader.Finish();
    }
  };
  stock("coverStock", s.coverStock);
  ticket.Text("insertPages", s.insertPages);
  stock("insertStock", s.insertStock);
  ticket.Number("finishedWidthPoints", s.finishedWidthPoints);
  ticket.Number("finishedHeightPoints", s.finishedHeightPoints);
  ticket.Number("bleedPoints", s.bleedPoints);
  ticket.Word("holes", kHoles, s.holes);
  ticket.Word("fold", kFolds, s.fold);
  ticket.Text("customerName", s.customerName);
  ticket.Text("customerJobId", s.customerJobId);
  ticket.Text("deadline", s.deadline);
  ticket.Integer("priority", s.priority);
  ticket.Text("operatorNote", s.operatorNote);
  ticket.Word("binding", kBindings, s.perfectBound);
  ticket.Number("spineWidthPoints", s.spineWidthPoints);
  ticket.Finish();
  settings = std::move(s);
}

std::string TicketJson(const TicketSettings& s) {
  using ordered = nlohmann::ordered_json;
  // A whole number as people write it (80, not 80.0); the rules hold lengths far below 2^53.
  const auto number = [](double value) {
    return std::floor(value) == value && std::abs(value) < 1e15 ? ordered(static_cast<std::int64_t>(value))
                                                                : ordered(value);
  };
  const auto stock = [&](const Stock& stock) {
    return ordered{{"mediaType", stock.mediaType}, {"weightGsm", number(stock.weightGsm)}};
  };
  const ordered ticket{
      {"jobId", s.jobId},
      {"jobName", s.jobName},
      {"copies", s.copies},
      {"media",
       {{"sizeName", s.media.sizeName},
        {"widthPoints", number(s.media.widthPoints)},
        {"heightPoints", number(s.media.heightPoints)},
        {"mediaType", s.media.mediaType},
        {"weightGsm", number(s.media.weightGsm)}}},
      {"sides", WordOf(kSides, s.sides)},
      {"colorMode", WordOf(kColorModes, s.colorMode)},
      {"collate", s.collate},
      {"staple", WordOf(kStaples, s.staple)},
      {"booklet", s.booklet},
      {"outputBin", s.outputBin},
      {"pageRanges", s.pageRanges},
      {"numberUp", s.numberUp},
      {"numberUpOrder", WordOf(kNUpOrders, s.numberUpOrder)},
      {"cover", WordOf(kCovers, s.cover)},
      {"coverStock", stock(s.coverStock)},
      {"insertPages", s.insertPages},
      {"insertStock", stock(s.insertStock)},
      {"finishedWidthPoints", number(s.finishedWidthPoints)},
      {"finishedHeightPoints", number(s.finishedHeightPoints)},
      {"bleedPoints", number(s.bleedPoints)},
      {"holes", WordOf(kHoles, s.holes)},
      {"fold", WordOf(kFolds, s.fold)},
      {"customerName", s.customerName},
      {"customerJobId", s.customerJobId},
      {"deadline", s.deadline},
      {"priority", s.priority},
      {"operatorNote", s.operatorNote},
      {"binding", WordOf(kBindings, s.perfectBound)},
      {"spineWidthPoints", number(s.spineWidthPoints)},
  };
  // Texts the rules accepted are UTF-8; the replacement only keeps a stray byte from throwing.
  return ticket.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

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

void ReadTicketFile(const std::string& path, TicketSettings& settings) {
  const bool standardInput = path == "-";
  const std::string source = standardInput ? "standard input" : path;
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  const std::unique_ptr<std::FILE, Closer> opened(standardInput ? nullptr : std::fopen(path.c_str(), "rb"));
  std::FILE* file = standardInput ? stdin : opened.get();
  if (file == nullptr) throw TicketFileError(source + ": cannot be read: " + std::strerror(errno));
  // Read in bounded steps: the path may name a device or a pipe that never ends.
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
    if (text.size() > kMaxTicketFileBytes)
      throw TicketFileError(source + ": larger than " + std::to_string(kMaxTicketFileBytes) +
                            " bytes; a ticket file holds a few settings");
  }
  if (std::ferror(file)) throw TicketFileError(source + ": cannot be read: " + std::strerror(errno));
  ReadTicketJson(text, source, settings);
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
  app.add_option("--cover", cover_, "A cover on other stock around a booklet, stapled set or perfect-bound book")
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
}

}  // namespace mervalox::apps
