// Feeds arbitrary encodeTicket arguments to the encoder service's JDF ticket encoder: the input
// is the request body as a client sends it (the document URL as text, then the ticket). Beyond
// the sanitizers, a finding is a ticket that is not well-formed XML with a JDF root, a ticket
// that fails the checks beyond the schema (unique IDs, resolved references, processes with
// their inputs, a Created audit, …), or a refusal whose reason is not one line.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "JdfTicketChecker.h"
#include "JdfTicketEncoder.h"
#include "ValueCodec.h"
#include "quorl/ipc/RuntimeError.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace {

using namespace quorl::iface::mervalox;
using quorl::iface::pallondra::TicketSettings;
using quorl::iface::pallondra::TicketSettingsError;
using quorl::iface::pallondra::TicketSettingsMarshaller;

// libxml2's strict parser, without network access, entities or output of its own.
bool IsJdfDocument(const std::string& text) {
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr document =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "ticket.jdf", nullptr, kOptions);
  if (document == nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(document);
  const bool jdf = root != nullptr && std::strcmp(reinterpret_cast<const char*>(root->name), "JDF") == 0;
  xmlFreeDoc(document);
  return jdf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto stream = mervalox::fuzz::StreamOf(data, size);
  std::string url;
  TicketSettings settings;
  try {
    url = ValueCodec<std::string>::Decode(stream, nullptr);
    settings = TicketSettingsMarshaller::Decode(stream, nullptr);
  } catch (const quorl::ipc::RuntimeError&) {
    return 0;
  } catch (const TicketSettingsError&) {
    return 0;
  }

  // Fixed sources, so that a finding replays exactly.
  static const mervalox::apps::JdfTicketEncoder encoder(
      [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 57)); },
      [] { return std::uint64_t{0x5eed}; });
  const std::string before = "left from before";
  std::string output = before;
  if (encoder.Encode(url, settings, output)) {
    FUZZ_REQUIRE(IsJdfDocument(output));
    const std::vector<std::string> problems = mervalox::testing::CheckTicket(output);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    FUZZ_REQUIRE(problems.empty());
  } else {
    FUZZ_REQUIRE(!output.empty() && output != before && output.find('\n') == std::string::npos);
  }
  return 0;
}
