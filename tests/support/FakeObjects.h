#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RecordingConnection.h"
#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/IJdfEncoderSession.h"
#include "quorl/diag/RecordCapture.h"
#include "quorl/pallondra/TicketSettingsMarshaller.h"

namespace mervalox::testing {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::pallondra::TicketSettings;

// A session implementation that counts its calls and answers through `answer` (by default:
// true, with "<jdf>" + input + "</jdf>" as output). Safe for concurrent calls.
class FakeSession : public IJdfEncoderSession {
 public:
  using Answer =
      std::function<bool(const std::string& input, const TicketSettings& settings, std::string& output)>;

  explicit FakeSession(Answer answer = {}) : answer_(std::move(answer)) {}

  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    ++calls;
    if (answer_) return answer_(input, settings, output);
    output = "<jdf>" + input + "</jdf>";
    return true;
  }

  std::atomic<int> calls{0};

 private:
  Answer answer_;
};

// A server implementation: `registerEncoderClient` returns what `makeSession` gives (by
// default a new FakeSession) and remembers the client names. Exposes the protected entry points.
class FakeServer : public IJdfEncoderServer {
 public:
  using MakeSession = std::function<std::shared_ptr<IJdfEncoderSession>(const std::string& clientName)>;

  explicit FakeServer(MakeSession makeSession = {}) : makeSession_(std::move(makeSession)) {}

  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override {
    {
      std::lock_guard lock(mutex_);
      clientNames_.push_back(clientName);
    }
    return makeSession_ ? makeSession_(clientName) : std::make_shared<FakeSession>();
  }

  std::vector<std::string> ClientNames() const {
    std::lock_guard lock(mutex_);
    return clientNames_;
  }

  static void Register(std::shared_ptr<IJdfEncoderServer> server) { RegisterServer(std::move(server)); }
  static void Unregister() { UnregisterServer(); }

 private:
  MakeSession makeSession_;
  mutable std::mutex mutex_;
  std::vector<std::string> clientNames_;
};

// A ticket whose every field differs from the defaults, so a field lost on the way shows.
inline TicketSettings SampleTicket() {
  TicketSettings settings;
  settings.jobId = "job-42";
  settings.jobName = "Quarterly report";
  settings.copies = 3;
  settings.media.sizeName = "Letter";
  settings.sides = quorl::iface::pallondra::Sides::TwoSidedLongEdge;
  settings.staple = quorl::iface::pallondra::StaplePosition::TopLeft;
  settings.pageRanges = "1-3,7";
  return settings;
}

// The bytes the ticket codec writes for `settings`.
inline Bytes TicketBytes(const TicketSettings& settings) {
  auto stream = quorl::ipc::ByteStream::Create(
      static_cast<std::uint32_t>(quorl::iface::pallondra::TicketSettingsMarshaller::SizeOf(settings)));
  quorl::iface::pallondra::TicketSettingsMarshaller::Encode(stream, settings, nullptr);
  return BytesOf(*stream);
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Copies of `good` each with one byte set to an edge value (0x00, 0x01, 0x7F, 0x80, 0xFF).
inline std::vector<Bytes> EdgeByteCopies(const Bytes& good) {
  std::vector<Bytes> copies;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (const std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      copies.push_back(good);
      copies.back()[i] = value;
    }
  }
  return copies;
}

// Every cut of `good` short of its end, then its edge-byte copies: what a decoder must serve or
// refuse cleanly, never reading outside the bytes.
inline std::vector<Bytes> DamagedCopies(const Bytes& good) {
  std::vector<Bytes> damaged;
  for (std::size_t n = 0; n < good.size(); ++n) damaged.emplace_back(good.begin(), good.begin() + n);
  for (Bytes& copy : EdgeByteCopies(good)) damaged.push_back(std::move(copy));
  return damaged;
}

// The fatal records' texts, in order.
inline std::vector<std::string> FatalTexts(const quorl::diag::RecordCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& record : capture.Fatals()) texts.push_back(record.text);
  return texts;
}

// The connection's events as short lines, for order checks: "Allocate 5", "Send", "Free",
// "GetModuleId mervalox", "GetStub 3", "GetOrCreateStub JdfEncoderSession", "GetOrCreateProxy 5",
// "RemoveProxy 7", "DecreaseStubReferenceCount 3 JdfEncoderSession", "Mark name".
inline std::vector<std::string> Trail(const RecordingConnection& connection) {
  std::vector<std::string> lines;
  for (const Event& event : connection.Events()) {
    switch (event.kind) {
      case Event::Kind::Allocate:
        lines.push_back("Allocate " + std::to_string(event.number));
        break;
      case Event::Kind::Send:
        lines.push_back("Send");
        break;
      case Event::Kind::Free:
        lines.push_back("Free");
        break;
      case Event::Kind::GetModuleId:
        lines.push_back("GetModuleId " + event.name);
        break;
      case Event::Kind::GetStub:
        lines.push_back("GetStub " + std::to_string(event.number));
        break;
      case Event::Kind::GetOrCreateStub:
        lines.push_back("GetOrCreateStub " + event.name);
        break;
      case Event::Kind::GetOrCreateProxy:
        lines.push_back("GetOrCreateProxy " + std::to_string(event.number));
        break;
      case Event::Kind::RemoveProxy:
        lines.push_back("RemoveProxy " + std::to_string(event.number));
        break;
      case Event::Kind::DecreaseStubReferenceCount:
        lines.push_back("DecreaseStubReferenceCount " + std::to_string(event.number) + " " + event.name);
        break;
      case Event::Kind::Mark:
        lines.push_back("Mark " + event.name);
        break;
    }
  }
  return lines;
}

}  // namespace mervalox::testing
