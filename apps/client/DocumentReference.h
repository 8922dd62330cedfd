#pragma once

#include <string>

namespace mervalox::apps {

// What jdf-encode sends for the document a user names: a URL ("https://…", "file:…") or an
// absolute path as given, and a relative path made absolute against the current directory, since
// the service cannot know where the user stood. The service percent-encodes it and writes a local
// path as a file:// URL. Never throws for a reference it cannot resolve: it is sent as given and
// the service says what is wrong with it.
std::string ResolveDocumentReference(const std::string& reference);

}  // namespace mervalox::apps
