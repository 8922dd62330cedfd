#include "JdfSchema.h"

#include <pugixml.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>
#include <sys/wait.h>

namespace mervalox::testing {
namespace {

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool HaveXmllint() { return std::system("xmllint --version >/dev/null 2>&1") == 0; }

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
                                  const std::vector<std::filesystem::path>& files) {
  std::string command = "xmllint --noout --schema " + ShellQuoted(schema.string());
  for (const auto& file : files) command += " " + ShellQuoted(file.string());
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run xmllint";
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (status == 0) return {};
  return output.empty() ? "xmllint failed with status " + std::to_string(status) : output;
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
