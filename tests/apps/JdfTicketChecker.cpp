#include "JdfTicketChecker.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace mervalox::testing {
namespace {

// The inputs each process needs, after the Constraint annotations of the JDF schema (minOccurs 1).
const std::map<std::string, std::vector<std::string>>& RequiredInputs() {
  static const std::map<std::string, std::vector<std::string>> inputs = {
      {"LayoutPreparation", {"LayoutPreparationParams"}},
      {"Imposition", {"Layout", "RunList"}},
      {"Interpreting", {"InterpretingParams", "RunList"}},
      {"Rendering", {}},
      {"DigitalPrinting", {"DigitalPrintingParams", "RunList"}},
      {"Stitching", {"Component", "StitchingParams"}},
      {"Folding", {"Component", "FoldingParams"}},
      {"HoleMaking", {"Component", "HoleMakingParams"}},
      {"Trimming", {"Component", "TrimmingParams"}},
      {"Gathering", {"Component", "GatheringParams"}},
      {"SpinePreparation", {"Component", "SpinePreparationParams"}},
      {"CoverApplication", {"Component", "CoverApplicationParams"}},
  };
  return inputs;
}

// The processes that must hand a product on (an output Component), after the same annotations.
const std::set<std::string>& MakesAComponent() {
  static const std::set<std::string> makers = {"DigitalPrinting",  "Stitching",       "Folding",
                                               "HoleMaking",       "Trimming",        "Gathering",
                                               "SpinePreparation", "CoverApplication"};
  return makers;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct LinkInfo {
  std::string resource;  // the link's name without "Link"
  std::string rRef;
  std::string usage;
  std::vector<int> processes;
};

}  // namespace

std::vector<std::string> CheckTicket(const std::string& jdf) {
  pugi::xml_document doc;
  if (const pugi::xml_parse_result parsed = doc.load_buffer(jdf.data(), jdf.size()); !parsed)
    return {std::string("not XML: ") + parsed.description()};
  std::vector<std::string> problems;
  const auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "JDF") return {"the root element is " + std::string(root.name())};
  for (const char* attribute : {"ID", "JobID", "JobPartID", "Version", "Types", "Category"}) {
    if (root.attribute(attribute).value()[0] == '\0') problem(std::string("the node has no ") + attribute);
  }

  std::map<std::string, pugi::xml_node> ids;
  for (const pugi::xpath_node& id : doc.select_nodes("//@ID")) {
    if (!ids.emplace(id.attribute().value(), id.parent()).second)
      problem(std::string("ID ") + id.attribute().value() + " is given twice");
  }
  for (const pugi::xpath_node& ref : doc.select_nodes("//@rRef")) {
    const auto target = ids.find(ref.attribute().value());
    if (target == ids.end()) {
      problem(std::string(ref.parent().name()) + " names " + ref.attribute().value() + ", which no ID is");
      continue;
    }
    // A reference inside a resource (MediaRef) names a resource of its kind.
    const std::string name = ref.parent().name();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, "Ref") == 0 &&
        name.substr(0, name.size() - 3) != target->second.name())
      problem(name + " names " + target->first + ", a " + target->second.name());
  }

  const std::vector<std::string> types = Words(root.attribute("Types").value());
  for (const std::string& type : types) {
    if (RequiredInputs().count(type) == 0)
      problem("Types lists " + type + ", which this check does not know");
  }
  std::vector<LinkInfo> links;
  for (pugi::xml_node link : root.child("ResourceLinkPool").children()) {
    const std::string name = link.name();
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, "Link") != 0) {
      problem("the link pool holds " + name);
      continue;
    }
    LinkInfo info{
        name.substr(0, name.size() - 4), link.attribute("rRef").value(), link.attribute("Usage").value(), {}};
    if (const auto target = ids.find(info.rRef);
        target != ids.end() && info.resource != target->second.name())
      problem(name + " names " + info.rRef + ", a " + target->second.name());
    if (const pugi::xml_attribute indices = link.attribute("CombinedProcessIndex")) {
      for (const std::string& word : Words(indices.value())) {
        int index = -1;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), index);
        if (ec != std::errc() || end != word.data() + word.size() || index < 0 ||
            index >= static_cast<int>(types.size()))
          problem(name + " " + info.rRef + " has CombinedProcessIndex " + word + ", outside Types");
        else
          info.processes.push_back(index);
      }
    } else {
      // Without an index a link belongs to every process of the node.
      for (int p = 0; p < static_cast<int>(types.size()); ++p) info.processes.push_back(p);
    }
    links.push_back(std::move(info));
  }
  const auto linked = [&](const std::string& resource, const char* usage, auto&& atProcess) {
    return std::any_of(links.begin(), links.end(), [&](const LinkInfo& l) {
      return l.resource == resource && l.usage == usage &&
             std::any_of(l.processes.begin(), l.processes.end(), atProcess);
    });
  };
  for (int p = 0; p < static_cast<int>(types.size()); ++p) {
    const auto required = RequiredInputs().find(types[p]);
    if (required == RequiredInputs().end()) continue;
    for (const std::string& resource : required->second) {
      if (!linked(resource, "Input", [p](int q) { return q == p; }))
        problem(types[p] + " (process " + std::to_string(p) + ") has no " + resource + " input");
    }
  }
  for (pugi::xml_node link : root.child("ResourceLinkPool").children()) {
    const std::string name = link.name();
    for (const char* whole : {"NodeInfo", "CustomerInfo"}) {
      if (name == std::string(whole) + "Link" && link.attribute("CombinedProcessIndex"))
        problem(name + " names process " + link.attribute("CombinedProcessIndex").value() + ", but " + whole +
                " belongs to the whole node");
    }
  }
  for (int p = 0; p < static_cast<int>(types.size()); ++p) {
    if (MakesAComponent().count(types[p]) != 0 &&
        !linked("Component", "Output", [p](int q) { return q == p; }))
      problem(types[p] + " (process " + std::to_string(p) + ") makes no Component");
  }
  for (const LinkInfo& link : links) {
    const auto target = ids.find(link.rRef);
    if (link.usage != "Input" || target == ids.end() ||
        std::string_view(target->second.attribute("Status").value()) != "Unavailable")
      continue;
    // Made within the node: some earlier process must make it.
    for (int p : link.processes) {
      const bool madeBefore = std::any_of(links.begin(), links.end(), [&](const LinkInfo& other) {
        return other.rRef == link.rRef && other.usage == "Output" &&
               std::any_of(other.processes.begin(), other.processes.end(), [p](int q) { return q < p; });
      });
      if (!madeBefore)
        problem(link.resource + " " + link.rRef + " is read by process " + std::to_string(p) +
                " before any process makes it");
    }
  }
  for (pugi::xml_node resource : root.child("ResourcePool").children()) {
    const std::string id = resource.attribute("ID").value();
    if (std::none_of(links.begin(), links.end(), [&](const LinkInfo& l) { return l.rRef == id; }))
      problem(std::string(resource.name()) + " " + id + " has no link");
  }

  const pugi::xml_node created = root.child("AuditPool").child("Created");
  if (!created) {
    problem("no Created audit");
  } else {
    for (const char* attribute : {"AgentName", "AgentVersion", "TimeStamp"}) {
      if (created.attribute(attribute).value()[0] == '\0')
        problem(std::string("the Created audit has no ") + attribute);
    }
  }
  return problems;
}

namespace {

using VersionNumber = std::pair<int, int>;

std::optional<VersionNumber> ParseVersion(std::string_view text) {
  VersionNumber v{};
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (std::from_chars(text.data(), text.data() + dot, v.first).ec != std::errc() ||
      std::from_chars(text.data() + dot + 1, text.data() + text.size(), v.second).ec != std::errc())
    return std::nullopt;
  return v;
}

// One <Version Path=… First=… Last=…/> annotation.
struct VersionRule {
  std::string path;
  std::optional<VersionNumber> first, last;
};

// The Version annotations of the schema, by the element names whose declarations (global or
// local, with the types they name and those types' bases) carry them.
class VersionRules {
 public:
  explicit VersionRules(const std::filesystem::path& directory) {
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.path().extension() != ".xsd") continue;
      auto& doc = documents_.emplace_back();
      doc.load_file(entry.path().c_str());
      for (const pugi::xpath_node& type : doc.select_nodes("//*[local-name()='complexType'][@name]"))
        types_[type.node().attribute("name").value()] = type.node();
      for (const pugi::xpath_node& element : doc.select_nodes("//*[local-name()='element'][@name]")) {
        const bool global =
            std::string_view(element.node().parent().name()).find("schema") != std::string_view::npos;
        (global ? globals_ : locals_).emplace(element.node().attribute("name").value(), element.node());
      }
    }
  }

  // The rules of `element`: of its global declaration when it stands in a pool or at the top
  // (where resources stand as resources), else of its declarations inside other types.
  std::vector<VersionRule> For(pugi::xml_node element) const {
    const std::string_view parent = element.parent().name();
    const bool standsAlone =
        parent.empty() || parent == "ResourcePool" || parent == "ResourceLinkPool" || parent == "JDF";
    const auto& declarations = standsAlone || locals_.count(element.name()) == 0 ? globals_ : locals_;
    std::vector<VersionRule> rules;
    std::set<std::string> seenTypes;
    const auto range = declarations.equal_range(element.name());
    for (auto it = range.first; it != range.second; ++it) {
      Collect(it->second, rules);
      std::string type = Local(it->second.attribute("type").value());
      while (!type.empty() && seenTypes.insert(type).second) {
        const auto found = types_.find(type);
        if (found == types_.end()) break;
        Collect(found->second, rules);
        const pugi::xpath_node base = found->second.select_node(
            "*[local-name()='complexContent']/*[local-name()='extension' or "
            "local-name()='restriction']/@base");
        type = base ? Local(base.attribute().value()) : std::string();
      }
    }
    return rules;
  }

 private:
  static std::string Local(std::string_view name) {
    const auto colon = name.find(':');
    return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
  }

  static void Collect(pugi::xml_node declaration, std::vector<VersionRule>& rules) {
    for (const pugi::xpath_node& v : declaration.select_nodes(
             "*[local-name()='annotation']/*[local-name()='appinfo']/*[local-name()='Version']")) {
      rules.push_back({v.node().attribute("Path").value(), ParseVersion(v.node().attribute("First").value()),
                       ParseVersion(v.node().attribute("Last").value())});
    }
  }

  std::vector<pugi::xml_document> documents_;
  std::map<std::string, pugi::xml_node> types_;
  std::multimap<std::string, pugi::xml_node> globals_;
  std::multimap<std::string, pugi::xml_node> locals_;
};

}  // namespace

std::vector<std::string> VersionProblems(const std::string& jdf,
                                         const std::filesystem::path& schemaDirectory) {
  // Reading the schema costs; each directory is read once.
  static std::map<std::filesystem::path, std::unique_ptr<const VersionRules>> read;
  auto& rules = read[schemaDirectory];
  if (!rules) rules = std::make_unique<const VersionRules>(schemaDirectory);
  pugi::xml_document doc;
  if (const pugi::xml_parse_result parsed = doc.load_buffer(jdf.data(), jdf.size()); !parsed)
    return {std::string("not XML: ") + parsed.description()};
  const auto version = ParseVersion(doc.document_element().attribute("Version").value());
  if (!version) return {"the node states no version"};
  std::vector<std::string> problems;
  for (const pugi::xpath_node& found : doc.select_nodes("//*")) {
    const pugi::xml_node element = found.node();
    for (const VersionRule& rule : rules->For(element)) {
      if (rule.path.empty()) continue;
      const bool applies =
          rule.path == "." || (rule.path.front() == '@' ? bool(element.attribute(rule.path.c_str() + 1))
                                                        : bool(element.child(rule.path.c_str())));
      if (!applies) continue;
      if ((rule.first && *version < *rule.first) || (rule.last && *version > *rule.last))
        problems.push_back(std::string(element.name()) + " " + rule.path + " is not in JDF " +
                           doc.document_element().attribute("Version").value());
    }
  }
  std::sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  return problems;
}

}  // namespace mervalox::testing
