#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mervalox::testing {

// The JDF schema's entry point that xmllint can compile, from $MERVALOX_JDF_SCHEMA_DIR or the
// directory the build was configured with; empty when neither holds it or xmllint is missing.
std::optional<std::filesystem::path> JdfSchemaFile();

// Validates every document against `schema` in one xmllint run (compiling the schema is what
// costs), each written to a file of its own (ticket-N.jdf, N counting from 0) in a temporary
// directory. Returns xmllint's complaints, or an empty text when every document validates.
std::string ValidateAgainstSchema(const std::filesystem::path& schema,
                                  const std::vector<std::string>& documents);

// The rRef values of `jdf` that name no ID in it (the schema check does not look), or why the
// text is no XML document at all.
std::vector<std::string> UnresolvedReferences(const std::string& jdf);

}  // namespace mervalox::testing
