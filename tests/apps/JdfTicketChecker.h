#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mervalox::testing {

// What a receiver of a JDF ticket relies on that the schema does not check: IDs unique, every
// rRef naming a resource of its link's or reference's kind, every CombinedProcessIndex within
// Types, every process of Types with the inputs JDF requires of it and a product of its own where
// it makes one, NodeInfo and CustomerInfo linked to the node as a whole, a resource made within the node
// linked as an output of an earlier process, no resource without a link, the job's identity (JobID,
// JobPartID, Version, Category) and a Created audit that names its agent and time. Returns one
// line per fault, or nothing when the ticket has none (or is no XML: then that one line).
std::vector<std::string> CheckTicket(const std::string& jdf);

// The elements and attributes of `jdf` that the JDF version it states does not have, going by
// the Version annotations (First, Last) of the schema files in `schemaDirectory`.
std::vector<std::string> VersionProblems(const std::string& jdf,
                                         const std::filesystem::path& schemaDirectory);

}  // namespace mervalox::testing
