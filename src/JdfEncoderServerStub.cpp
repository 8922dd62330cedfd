#include "JdfEncoderServerStub.h"

#include "Protocol.h"
#include "mervalox/JdfEncoderServerMarshaller.h"
#include "mervalox/JdfEncoderSessionMarshaller.h"

namespace quorl::iface::mervalox {

StreamPtr JdfEncoderServerStub::Receive(StreamPtr request, HandlerPtr handler) {
  switch (ReadMethodId(request, handler)) {
    case MethodId::kConnect:
      return ReceiveConnect(request, handler);
    case MethodId::kServerRelease:
      return ReceiveRelease(*this, request, handler);
    case MethodId::kServerAddRef:
      ReportFatal(kSourceFile, __LINE__, kReceiveFunction, kAddRefText);
      return nullptr;
    case MethodId::kRegisterEncoderClient:
      return ReceiveRegisterEncoderClient(request, handler);
    default:
      ReportFatal(kSourceFile, __LINE__, kReceiveFunction, kUnsupportedMethodText);
      return nullptr;
  }
}

// A stub made for an empty server answers with the reference of no object.
StreamPtr JdfEncoderServerStub::ReceiveConnect(const StreamPtr& request, const HandlerPtr& handler) {
  StreamPtr reply = handler->Allocate(MessageSize(
      {JdfEncoderServerMarshaller::SizeOf(implementation), ValueCodec<std::string>::SizeOf(ServerVersion)}));
  handler->Free(request);
  JdfEncoderServerMarshaller::Encode(reply, implementation, handler);
  ValueCodec<std::string>::Encode(reply, ServerVersion, handler);
  return reply;
}

StreamPtr JdfEncoderServerStub::ReceiveRegisterEncoderClient(const StreamPtr& request,
                                                             const HandlerPtr& handler) {
  const std::string clientName = ValueCodec<std::string>::Decode(request, handler);
  // Handed back before the implementation runs, which may take long.
  handler->Free(request);

  // A stub made for an empty server hands out no session.
  std::shared_ptr<IJdfEncoderSession> session =
      implementation ? implementation->registerEncoderClient(clientName) : nullptr;

  StreamPtr reply = handler->Allocate(JdfEncoderSessionMarshaller::SizeOf(session));
  // The session lives on in the stub this finds or makes; the reply holds only its id.
  JdfEncoderSessionMarshaller::Encode(reply, std::move(session), handler);
  return reply;
}

}  // namespace quorl::iface::mervalox
