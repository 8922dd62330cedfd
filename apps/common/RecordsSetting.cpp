#include "RecordsSetting.h"

#include <cstdlib>

namespace mervalox::apps {
namespace {

constexpr const char* kRecordsSetting = "MERVALOX_RECORDS";

void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

}  // namespace

void ChooseRecords(bool verbose) {
  if (verbose)
    SetEnvironment(kRecordsSetting, "stderr");
  else if (std::getenv(kRecordsSetting) == nullptr)
    SetEnvironment(kRecordsSetting, "off");
}

}  // namespace mervalox::apps
