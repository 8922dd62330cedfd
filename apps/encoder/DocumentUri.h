#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mervalox::apps {

// A document reference turned into what a ticket's FileSpec/@URL carries.
struct DocumentUri {
  std::string uri;       // RFC 3986: every character that needs it percent-encoded
  std::string fileName;  // the last segment of its path as given, for a job without a name
};

// Makes a valid URI reference of what a user gives for a document:
//  - a URL (a scheme, then its part) keeps its parts; what a URI cannot hold (blanks, non-ASCII,
//    a '%' that starts no escape, …) is percent-encoded as UTF-8 bytes;
//  - an absolute local path ("/jobs/a b.pdf", "C:\jobs\a.pdf", "\\server\share\a.pdf") becomes an
//    absolute file:// URL;
//  - a relative path stays relative, encoded: JDF reads it against the ticket's own location.
// `reference` must be valid UTF-8. Anything else (a first segment with a ':' that is no scheme,
// an http, https or ftp URL without a host) gives an empty result and the reason in `reason`.
std::optional<DocumentUri> ToDocumentUri(std::string_view reference, std::string& reason);

}  // namespace mervalox::apps
