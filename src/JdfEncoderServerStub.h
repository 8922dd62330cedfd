#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "StubBase.h"
#include "mervalox/IJdfEncoderServer.h"

namespace quorl::iface::mervalox {

// The version a server answers CONNECT with; set when the library loads.
extern const std::string ServerVersion;

// Serves the server object to one connection: answers CONNECT (as the root stub, object 0) and
// registerEncoderClient, and hands RELEASE counts to the runtime. Made by the connector's root
// stub factory and by the server reference codec.
class JdfEncoderServerStub final : public StubBase<JdfEncoderServerStub, IJdfEncoderServer> {
 public:
  static constexpr char kInterfaceName[] = "JdfEncoderServer";
  static constexpr char kSourceFile[] = "src\\JdfEncoderServerStub";
  static constexpr char kReceiveFunction[] = "quorl::iface::mervalox::JdfEncoderServerStub::Receive";
  static constexpr char kDecreaseReferenceCountFunction[] =
      "quorl::iface::mervalox::JdfEncoderServerStub::DecreaseReferenceCount";

  using StubBase::StubBase;

  // Answers one request (read past its object id). CONNECT, RELEASE and registerEncoderClient
  // get a reply; ADD_REF and the ids of other interfaces are reported and get none, their
  // request left to the runtime. Throws what the stream throws for a malformed request, and
  // what the implementation throws.
  StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;

 private:
  StreamPtr ReceiveConnect(const StreamPtr& request, const HandlerPtr& handler);
  StreamPtr ReceiveRegisterEncoderClient(const StreamPtr& request, const HandlerPtr& handler);
};

}  // namespace quorl::iface::mervalox
