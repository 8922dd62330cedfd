#include "ServiceConnection.h"

#include <vector>

#include "mervalox/Version.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/diag/kev.h"

namespace mervalox::apps {
namespace {

// The library's record of a server of another version: this text, the server's version, " != ",
// the library's own, ")".
constexpr const char* kOtherVersionPrefix = "Server version differs from client version (";
constexpr const char* kOtherVersionSeparator = " != ";

// Writes `record` again, as it was, to where records go now that no capture holds them.
void PassOn(const quorl::diag::Record& record) {
  const char* source = record.sourceFile.c_str();
  const char* function = record.function.c_str();
  const char* component = record.component.c_str();
  if (record.kind == quorl::diag::RecordKind::Trace)
    kev_trc_log(source, record.line, function, component, kev_trc_msg(record.text.c_str()));
  else
    kev_sds_log(source, record.line, function, component,
                kev_sds_fatal(record.severity, record.messageNumber, record.text.c_str()));
}

}  // namespace

ServiceConnection ConnectToService() {
  ServiceConnection connection;
  std::vector<quorl::diag::Record> records;
  {
    const quorl::diag::RecordCapture capture;
    connection.server = quorl::iface::mervalox::IJdfEncoderServer::Connect();
    records = capture.Records();
  }
  if (connection.server) connection.serverVersion = MERVALOX_VERSION_STRING;
  for (const quorl::diag::Record& record : records) {
    PassOn(record);
    const std::string& text = record.text;
    if (connection.server && text.rfind(kOtherVersionPrefix, 0) == 0) {
      const std::size_t start = std::char_traits<char>::length(kOtherVersionPrefix);
      connection.serverVersion = text.substr(start, text.rfind(kOtherVersionSeparator) - start);
    }
  }
  return connection;
}

}  // namespace mervalox::apps
