// The texts of a ticket, checked: UTF-8 that XML can carry, names that show as they read, the
// job's identifiers, its deadline and who it is for.
#include "TicketText.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <sstream>
#include <utility>
#include <vector>

#include "ResolvedTicket.h"
#include "TicketRefusals.h"

namespace mervalox::apps::ticket {

using quorl::iface::pallondra::TicketSettings;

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

// The controls that reorder text as it is shown: a name holding one can show a different name
// ("report\u202Efdp.exe" shows as "reportexe.pdf").
bool IsBidiControl(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

void CheckName(std::string_view field, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!NextCodePoint(text, i, cp)) return;
    if (IsBidiControl(cp)) {
      std::ostringstream reason;
      reason << field << " holds the bidirectional control U+" << std::hex << std::uppercase
             << static_cast<std::uint32_t>(cp) << std::dec << " (at byte " << at << "), "
             << kBidiControlInName;
      Refuse(reason.str());
    }
  }
}

// What front ends can put in a file name and show as it is: ASCII letters and digits, then also
// '-', '_' and '.'; a leading '.' or '-' would make a hidden file or an option.
bool IsJobIdToken(std::string_view text) {
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (text.empty() || !alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> NearestWords(std::string_view typed, const std::vector<std::string>& words,
                                      std::size_t count) {
  const auto lower = [](std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
  };
  // Past the length of any word it could be meant for, a typed word's bytes only cost time.
  const std::string folded = lower(typed.substr(0, 64));
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, then the order of `words`
  for (std::size_t i = 0; i < words.size(); ++i) {
    // A word typed short of its end ("colour" for colorMode) is near its start, by one more.
    const std::string word = lower(words[i]);
    const std::size_t whole = EditDistance(folded, word);
    const std::size_t start =
        word.size() > folded.size() ? EditDistance(folded, word.substr(0, folded.size())) + 1 : whole;
    ranked.emplace_back(std::min(whole, start), i);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> nearest;
  for (std::size_t i = 0; i < std::min(count, ranked.size()); ++i) nearest.push_back(words[ranked[i].second]);
  return nearest;
}

std::string OneOf(const std::vector<std::string>& words) {
  std::string list;
  for (std::size_t i = 0; i < words.size(); ++i)
    list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return list;
}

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

bool IsAsciiNmToken(std::string_view text) {
  if (text.empty() || text.size() > kNmTokenMax) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

double CheckLength(const char* field, double value) {
  if (!std::isfinite(value) || value < 0)
    Refuse(std::string(field) + " " + FormatNumber(value) + " is not a finite number of at least 0");
  return value;
}

// A time as JDF's dateTime writes it, to the second or a fraction of it, in UTC ("Z") or with an
// offset from it.
bool IsDateTime(std::string_view text) {
  // 2027-01-15T17:00:00Z, 2027-01-15T17:00:00.5Z or 2027-01-15T18:00:00+01:00: the fraction is
  // taken out, then the rest is of one of two lengths.
  std::string whole;
  if (text.size() > 20 && text[19] == '.') {
    std::size_t end = 20;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 20) return false;
    whole = std::string(text.substr(0, 19)) + std::string(text.substr(end));
    text = whole;
  }
  if (text.size() != 20 && text.size() != 25) return false;
  const auto digits = [&](std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t k = at; k < at + count; ++k) {
      if (text[k] < '0' || text[k] > '9') return false;
      value = value * 10 + (text[k] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' || !digits(8, 2, day) ||
      text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute) ||
      text[16] != ':' || !digits(17, 2, second))
    return false;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // XML Schema has no year 0.
  if (year == 0 || !date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  if (text.size() == 20) return text[19] == 'Z';
  int offsetHours, offsetMinutes;
  return (text[19] == '+' || text[19] == '-') && digits(20, 2, offsetHours) && text[22] == ':' &&
         digits(23, 2, offsetMinutes) && offsetMinutes <= 59 && offsetHours * 60 + offsetMinutes <= 14 * 60;
}

// Who the job is for and when it is due: texts an operator reads on a screen.
void ResolveWhoAndWhen(const TicketSettings& s, Ticket& t) {
  CheckText("the customer name", s.customerName, kStringMax);
  CheckName("the customer name", s.customerName);
  t.customerName = s.customerName;
  CheckText("the customer job id", s.customerJobId, kShortStringMax);
  CheckName("the customer job id", s.customerJobId);
  t.customerJobId = s.customerJobId;
  CheckText("the deadline", s.deadline);
  if (!s.deadline.empty() && !IsDateTime(s.deadline))
    Refuse("deadline " + Quoted(s.deadline) +
           " is not a time as in 2027-01-15T17:00:00Z or 2027-01-15T18:00:00+01:00");
  t.deadline = s.deadline;
  if (s.priority < 0 || s.priority > 100)
    Refuse("priority " + std::to_string(s.priority) + " is not one of 0 (lowest) to 100 (most urgent)");
  if (s.priority != TicketSettings{}.priority) t.priority = FormatNumber(s.priority);
  CheckText("the operator note", s.operatorNote, kStringMax);
  t.operatorNote = s.operatorNote;
}

}  // namespace mervalox::apps::ticket
