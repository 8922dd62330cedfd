#include "JdfSchema.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "ChildProcess.h"
#include "TemporaryDirectory.h"

namespace mervalox::testing {
namespace {

// Compiling the schema takes a few seconds; a sanitizer build is slower still.
constexpr std::chrono::seconds kXmllintBound{300};

bool HaveXmllint() {
  try {
    return Run("xmllint", {"--version"}, {}, kXmllintBound).status == 0;
  } catch (const std::system_error&) {
    return false;  // not installed
  }
}

}  // namespace

std::optional<std::filesystem::path> JdfSchemaFile() {
  const char* fromEnvironment = std::getenv("MERVALOX_JDF_SCHEMA_DIR");
  const std::filesystem::path directory =
      fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : MERVALOX_JDF_SCHEMA_DIR;
  const std::filesystem::path schema = directory / "xmllint" / "JDF.xsd";
  std::error_code error;
  if (!std::filesystem::is_regular_file(schema, error) || !HaveXmllint()) return std::nullopt;
  return schema;
}

std::string ValidateAgainstSchema(const std::filesystem::path& schema,
                                  const std::vector<std::string>& documents) {
  const TemporaryDirectory directory;
  std::vector<std::string> arguments{"--noout", "--schema", schema.string()};
  for (const std::string& document : documents) {
    arguments.push_back(directory.Path() + "/ticket-" + std::to_string(arguments.size() - 3) + ".jdf");
    std::ofstream(arguments.back(), std::ios::binary) << document;
  }
  const RunResult result = Run("xmllint", arguments, {}, kXmllintBound);
  if (result.status == 0) return {};
  if (!result.status) return "xmllint did not finish within " + std::to_string(kXmllintBound.count()) + " s";
  const std::string output = result.out + result.err;
  return output.empty() ? "xmllint failed with status " + std::to_string(*result.status) : output;
}

std::vector<std::string> UnresolvedReferences(const std::string& jdf) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(jdf.data(), jdf.size());
  if (!parsed) return {std::string("not XML: ") + parsed.description()};
  std::set<std::string> ids;
  for (const pugi::xpath_node& id : doc.select_nodes("//@ID")) ids.insert(id.attribute().value());
  std::vector<std::string> unresolved;
  for (const pugi::xpath_node& ref : doc.select_nodes("//@rRef")) {
    if (ids.count(ref.attribute().value()) == 0) unresolved.push_back(ref.attribute().value());
  }
  return unresolved;
}

}  // namespace mervalox::testing
