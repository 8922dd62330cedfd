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

// Why a reference makes no URI.
enum class NotAUri {
  NoScheme,          // a first segment with a ':' before which stands no scheme
  NoHost,            // an http, https or ftp URL without a host
  NetworkPathAlone,  // "\\server" without a share
};

// The verdict of ToDocumentUri: a URI, or why there is none (with the would-be scheme).
struct DocumentUriResult {
  std::optional<DocumentUri> uri;
  NotAUri fault = NotAUri::NoScheme;
  std::string scheme;
};

// Makes a valid URI reference of what a user gives for a document:
//  - a URL (a scheme, then its part) keeps its parts; what a URI cannot hold (blanks, non-ASCII,
//    a '%' that starts no escape, …) is percent-encoded as UTF-8 bytes;
//  - an absolute local path ("/jobs/a b.pdf", "C:\jobs\a.pdf", "\\server\share\a.pdf") becomes an
//    absolute file:// URL;
//  - a relative path stays relative, encoded: JDF reads it against the ticket's own location.
// `reference` must be valid UTF-8. Anything else (a first segment with a ':' that is no scheme,
// an http, https or ftp URL without a host, a network path without a share) gives no URI and
// the fault.
DocumentUriResult ToDocumentUri(std::string_view reference);

}  // namespace mervalox::apps
