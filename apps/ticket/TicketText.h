// The texts of a ticket: what XML can carry, what a name may hold, how a user's text is quoted in
// a reason, how numbers are written, and how the rules refuse settings. Every other file of the
// ticket module builds on these.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorl/pallondra/TicketSettings.h"

namespace mervalox::apps::ticket {

struct Ticket;

// Length limits of the JDF simple types the ticket's texts land in, in characters.
constexpr std::size_t kShortStringMax = 63;  // JobID
constexpr std::size_t kStringMax = 1023;     // DescriptiveName, and the page list
constexpr std::size_t kNmTokenMax = 63;      // OutputBin, MediaTypeDetails
constexpr std::size_t kUrlMax = 4095;        // FileSpec/@URL

// Why the settings were refused; caught where the rules are run and turned into the one-line
// reason.
struct Refusal {
  std::string reason;
};

[[noreturn]] inline void Refuse(std::string reason) { throw Refusal{std::move(reason)}; }

bool EqualIgnoringCase(std::string_view a, std::string_view b);

// Checks that `text` is UTF-8 that XML can carry and returns its length in characters.
std::size_t CheckText(std::string_view field, std::string_view text);
// The same, refusing a text longer than `maxCharacters`.
void CheckText(std::string_view field, std::string_view text, std::size_t maxCharacters);
// Refuses a name, already checked by CheckText, that holds a bidirectional control.
void CheckName(std::string_view field, std::string_view text);

// What front ends can put in a file name and show as it is.
bool IsJobIdToken(std::string_view text);
// One word of ASCII name characters: what an NMTOKEN attribute carries with its meaning intact.
bool IsAsciiNmToken(std::string_view text);

// Levenshtein's distance, in bytes: what a typing slip costs.
std::size_t EditDistance(const std::string& a, const std::string& b);

// Of `words`, the `count` nearest to `typed` by edit distance without regard to case, the
// nearest first (ties in the order of `words`).
std::vector<std::string> NearestWords(std::string_view typed, const std::vector<std::string>& words,
                                      std::size_t count);

// "a, b or c": words as a sentence lists alternatives.
std::string OneOf(const std::vector<std::string>& words);

// A user's text quoted inside a reason: on one line, and short.
std::string Quoted(std::string_view text);

// A length (points, g/m2) that is a finite number of at least 0; refused otherwise.
double CheckLength(const char* field, double value);

// Writes numbers with '.' whatever the locale, in the shortest form that reads back the same.
template <typename Number>
std::string FormatNumber(Number value) {
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) throw std::logic_error("a number did not fit its buffer");
  return std::string(buffer.data(), end);
}

// Who the job is for and when it is due: texts an operator reads on a screen, and the deadline.
void ResolveWhoAndWhen(const quorl::iface::pallondra::TicketSettings& s, Ticket& t);

}  // namespace mervalox::apps::ticket
