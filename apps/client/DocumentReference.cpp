#include "DocumentReference.h"

#include <cctype>
#include <filesystem>
#include <system_error>

namespace mervalox::apps {
namespace {

// "scheme:" as URIs start: a letter, then letters, digits, '+', '-' or '.'. One letter before
// the colon is a drive ("C:\jobs"), not a scheme.
bool HasScheme(const std::string& reference) {
  const std::string::size_type colon = reference.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  if (std::isalpha(static_cast<unsigned char>(reference[0])) == 0) return false;
  for (std::string::size_type i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(reference[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsAbsolutePath(const std::string& reference) {
  if (!reference.empty() && (reference[0] == '/' || reference[0] == '\\')) return true;
  // "C:\…" or "C:/…", on whichever system jdf-encode runs.
  return reference.size() >= 3 && std::isalpha(static_cast<unsigned char>(reference[0])) != 0 &&
         reference[1] == ':' && (reference[2] == '\\' || reference[2] == '/');
}

}  // namespace

std::string ResolveDocumentReference(const std::string& reference) {
  if (reference.empty() || HasScheme(reference) || IsAbsolutePath(reference)) return reference;
  // A colon in the first segment that makes no scheme ("a:b.pdf", "C:b.pdf") is left for the
  // service to refuse, rather than guessed at.
  if (reference.find(':') != std::string::npos) return reference;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(reference, error);
  if (error) return reference;
  return absolute.lexically_normal().string();
}

}  // namespace mervalox::apps
