#include "Workload.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace mervalox_bench {

using quorl::iface::pallondra::ColorMode;
using quorl::iface::pallondra::Sides;
using quorl::iface::pallondra::StaplePosition;
using quorl::iface::pallondra::TicketSettingsMarshaller;

const std::string& InputText() {
  static const std::string text = [] {
    std::string t = "%PDF-1.7 quarterly-report.pdf ";
    while (t.size() < kInputBytes) t += static_cast<char>('a' + t.size() % 26);
    return t;
  }();
  return text;
}

const std::string& OutputText() {
  static const std::string text = [] {
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<JDF ";
    while (t.size() < kOutputBytes) t += static_cast<char>('A' + t.size() % 26);
    return t;
  }();
  return text;
}

const TicketSettings& TypicalSettings() {
  static const TicketSettings settings = [] {
    TicketSettings s;
    s.jobId = "job-20261222-0042";
    s.jobName = "Quarterly report, final";
    s.copies = 2;
    s.sides = Sides::TwoSidedLongEdge;
    s.colorMode = ColorMode::Monochrome;
    s.staple = StaplePosition::TopLeft;
    s.outputBin = "Tray 2";
    s.pageRanges = "1-3,7,10-12";
    return s;
  }();
  return settings;
}

std::uint32_t RequestBytes() {
  // Header, then the input text with its length, then the ticket.
  return 9 + 4 + static_cast<std::uint32_t>(kInputBytes) +
         static_cast<std::uint32_t>(TicketSettingsMarshaller::SizeOf(TypicalSettings()));
}

std::uint32_t ReplyBytes() { return 1 + 4 + static_cast<std::uint32_t>(kOutputBytes); }

bool FixedAnswerSession::encodeTicket(const std::string& input, const TicketSettings& /*settings*/,
                                      std::string& output) {
  // The ordinary input starts with '%', so the fixed answer costs one comparison more.
  if (input[0] == kBlockPrefix[0] && input.rfind(kBlockPrefix, 0) == 0) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atol(input.c_str() + sizeof kBlockPrefix - 1)));
  } else if (input[0] == kLargePrefix[0] && input.rfind(kLargePrefix, 0) == 0) {
    output.assign(static_cast<std::size_t>(std::atol(input.c_str() + sizeof kLargePrefix - 1)), 'L');
    return true;
  }
  output = OutputText();
  return true;
}

std::shared_ptr<IJdfEncoderSession> FixedAnswerServer::registerEncoderClient(
    const std::string& /*clientName*/) {
  return session_;
}

void FixedAnswerServer::Register() { RegisterServer(std::make_shared<FixedAnswerServer>()); }
void FixedAnswerServer::Unregister() { UnregisterServer(); }

}  // namespace mervalox_bench
