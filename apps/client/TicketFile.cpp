// jdf-encode's ticket files: JSON read into settings, with the place of every fault, and the
// settings written back as such a file.
#include "TicketFile.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "TicketRules.h"
#include "TicketText.h"
#include "TicketWords.h"

namespace mervalox::apps {
namespace {

using namespace words;
using nlohmann::json;
using quorl::iface::pallondra::Stock;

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
  return nlohmann::json(Cut(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stretch of the file's raw bytes, in JSON quotes and escapes and short, for a fault the parser
// found there.
std::string QuotedText(std::string_view text) {
  return QuotedKey(std::string(text.substr(0, kMaxQuoted + 1)));
}

using nlohmann::json;

// The limit of each number a ticket file holds, by key.
const NumberLimit* LimitOf(const std::string& key) {
  for (const NumberLimit* limit :
       {&kCopiesLimit, &kWidthLimit, &kHeightLimit, &kWeightLimit, &kNumberUpLimit, &kFinishedWidthLimit,
        &kFinishedHeightLimit, &kBleedLimit, &kPriorityLimit, &kSpineWidthLimit})
    if (key == limit->key) return limit;
  return nullptr;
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

  // Whether the object gives `key`.
  bool Gives(const char* key) const { return object_.contains(key); }

  [[noreturn]] void FailAtValue(const char* key, const std::string& what) const {
    FailAt(document_.valueAt, path_ + "/" + key, what);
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
  // One-sided is also what a booklet's sides are left at; said outright, it contradicts the booklet.
  if (s.booklet && s.sides == quorl::iface::pallondra::Sides::OneSided && ticket.Gives("sides"))
    ticket.FailAtValue("sides", "\"sides\" \"one-sided\": " + std::string(kBookletOneSided));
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

}  // namespace mervalox::apps
