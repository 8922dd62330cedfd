#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mervalox::testing {

// The JDF schema's entry point that xmllint can compile, from $MERVALOX_JDF_SCHEMA_DIR or the
// directory the build was configured with; empty when neither holds it or xmllint is missing.
std::optional<std::filesystem::path> JdfSchemaFile();

// Validates every file against `schema` in one xmllint run (compiling the schema is what costs).
// Returns xmllint's complaints, or an empty text when every file validates.
std::string ValidateAgainstSchema(const std::filesystem::path& schema,
                                  const std::vector<std::filesystem::path>& files);

// The rRef values of `jdf` that name no ID in it (the schema check does not look), or why the
// text is no XML document at all.
std::vector<std::string> UnresolvedReferences(const std::string& jdf);

}  // namespace mervalox::testing
