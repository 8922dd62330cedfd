#include "DocumentUri.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mervalox::apps {
namespace {

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  constexpr std::string_view kSubDelims = "!$&'()*+,;=";
  return kSubDelims.find(c) != std::string_view::npos;
}
bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Which characters a part of a URI holds as they are; the others are percent-encoded.
enum class Part { Authority, Path, QueryOrFragment, FirstRelativeSegment };

bool Allowed(Part part, char c) {
  switch (part) {
    case Part::Authority:
      return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']';
    case Part::Path:
      return IsPathChar(c);
    case Part::QueryOrFragment:
      return IsPathChar(c) || c == '?';
    case Part::FirstRelativeSegment:
      // A ':' there would read as the end of a scheme.
      return IsPathChar(c) && c != ':';
  }
  return false;
}

// Appends `text` encoded for `part`. With `keepEscapes`, a '%' that starts a valid escape is kept
// (a URL's own escapes); otherwise every '%' is a character of a name and is encoded.
void Encode(std::string& out, std::string_view text, Part part, bool keepEscapes) {
  constexpr std::array<char, 16> kHexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && keepEscapes && i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
      out += c;
    } else if (c != '%' && Allowed(part, c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xF];
    }
  }
}

// An RFC 3986 scheme: a letter, then letters, digits, '+', '-' or '.'. One letter is a drive.
bool IsScheme(std::string_view text) {
  if (text.size() < 2 || !IsAlpha(text[0])) return false;
  for (char c : text) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::string LastSegment(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A local path, '/' separated, as the path of a file:// URL with an empty host.
DocumentUri FileUrl(std::string_view path, std::string_view host = {}) {
  DocumentUri result{"file://", LastSegment(path)};
  Encode(result.uri, host, Part::Authority, false);
  if (path.empty() || path.front() != '/') result.uri += '/';
  Encode(result.uri, path, Part::Path, false);
  return result;
}

std::string WithSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '\\' ? '/' : c;
  return out;
}

DocumentUriResult Found(DocumentUri uri) { return DocumentUriResult{std::move(uri), NotAUri::NoScheme, {}}; }

DocumentUriResult Fault(NotAUri fault, std::string_view scheme) {
  return DocumentUriResult{std::nullopt, fault, std::string(scheme)};
}

}  // namespace

DocumentUriResult ToDocumentUri(std::string_view reference) {
  // Local paths first: "C:" would otherwise read as a scheme.
  if (reference.size() >= 3 && IsAlpha(reference[0]) && reference[1] == ':' &&
      (reference[2] == '\\' || reference[2] == '/'))
    return Found(FileUrl(WithSlashes(reference)));
  if (reference.size() >= 3 && reference.substr(0, 2) == "\\\\") {
    const std::string path = WithSlashes(reference.substr(2));
    const std::size_t slash = path.find('/');
    if (slash == 0 || slash == std::string::npos) return Fault(NotAUri::NetworkPathAlone, {});
    return Found(FileUrl(std::string_view(path).substr(slash), std::string_view(path).substr(0, slash)));
  }
  if (!reference.empty() && reference.front() == '/') return Found(FileUrl(reference));

  const std::size_t colon = reference.find(':');
  const std::size_t firstSlash = reference.find_first_of("/?#");
  const bool colonInFirstSegment = colon != std::string_view::npos && colon < firstSlash;
  if (!colonInFirstSegment) {
    // A relative path: encoded whole, so that '?' and '#' stay parts of the name.
    DocumentUri result{{}, LastSegment(reference)};
    const std::size_t segmentEnd = std::min(reference.find('/'), reference.size());
    Encode(result.uri, reference.substr(0, segmentEnd), Part::FirstRelativeSegment, false);
    Encode(result.uri, reference.substr(segmentEnd), Part::Path, false);
    return Found(std::move(result));
  }

  const std::string_view scheme = reference.substr(0, colon);
  if (!IsScheme(scheme)) return Fault(NotAUri::NoScheme, scheme);
  // scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]
  std::string_view rest = reference.substr(colon + 1);
  DocumentUri result{std::string(scheme) + ":", {}};
  const bool hasAuthority = rest.substr(0, 2) == "//";
  std::string_view authority;
  if (hasAuthority) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    authority = rest.substr(0, end);
    rest.remove_prefix(end);
    result.uri += "//";
    Encode(result.uri, authority, Part::Authority, true);
  }
  const bool needsHost =
      EqualsLower(scheme, "http") || EqualsLower(scheme, "https") || EqualsLower(scheme, "ftp");
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (needsHost && (host.empty() || host.front() == ':')) return Fault(NotAUri::NoHost, scheme);
  const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  const std::string_view path = rest.substr(0, pathEnd);
  result.fileName = LastSegment(path);
  Encode(result.uri, path, Part::Path, true);
  rest.remove_prefix(pathEnd);
  const std::size_t hash = rest.find('#');
  if (hash != 0 && !rest.empty()) {  // the query, with its '?'
    result.uri += '?';
    Encode(result.uri, rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
           Part::QueryOrFragment, true);
  }
  if (hash != std::string_view::npos) {  // the fragment, in which a second '#' is encoded
    result.uri += '#';
    Encode(result.uri, rest.substr(hash + 1), Part::QueryOrFragment, true);
  }
  return Found(std::move(result));
}

}  // namespace mervalox::apps
