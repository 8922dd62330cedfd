#pragma once

namespace mervalox::apps {

// Where a program's records go: to standard error with --verbose (`verbose`); without it where
// MERVALOX_RECORDS says, and nowhere when it is unset, so that a failure is the program's own
// line and not the runtime's record of it besides. Call it before the runtime starts.
void ChooseRecords(bool verbose);

}  // namespace mervalox::apps
