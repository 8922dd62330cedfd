#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ProxyBase.h"
#include "mervalox/IJdfEncoderServer.h"

namespace quorl::iface::mervalox {

// The server object, seen from the client: what `IJdfEncoderServer::Connect` returns. Made by
// the server reference codec when a server reference arrives.
class JdfEncoderServerProxy final : public ProxyBase<JdfEncoderServerProxy, IJdfEncoderServer> {
 public:
  static constexpr std::int32_t kReleaseMethodId = MethodId::kServerRelease;
  static constexpr char kSourceFile[] = "src\\JdfEncoderServerProxy";
  static constexpr char kRegisterEncoderClientFunction[] =
      "quorl::iface::mervalox::JdfEncoderServerProxy::registerEncoderClient";
  static constexpr char kLostConnectionText[] =
      "The connection was lost unexpectedly during method call but 'JdfEncoderServer.registerEncoderClient' "
      "has "
      "a return value or out params!";

  using ProxyBase::ProxyBase;

  // The session proxy for the session the server hands out. Empty, after a record, on a lost
  // connection or when the reply names no session. Throws what the runtime throws.
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string& clientName) override;
};

}  // namespace quorl::iface::mervalox
