#include "JdfEncoderServerProxy.h"

#include "mervalox/JdfEncoderSessionMarshaller.h"

namespace quorl::iface::mervalox {

std::shared_ptr<IJdfEncoderSession> JdfEncoderServerProxy::registerEncoderClient(
    const std::string& clientName) {
  const StreamPtr request =
      StartRequest(MethodId::kRegisterEncoderClient, ValueCodec<std::string>::SizeOf(clientName));
  ValueCodec<std::string>::Encode(request, clientName, connectionHandler);

  const StreamPtr reply = Call(request, __LINE__, kRegisterEncoderClientFunction, kLostConnectionText);
  if (!reply) return nullptr;
  std::shared_ptr<IJdfEncoderSession> session = JdfEncoderSessionMarshaller::Decode(reply, connectionHandler);
  connectionHandler->Free(reply);
  return session;
}

}  // namespace quorl::iface::mervalox
