#pragma once

#include "JdfEncoderServerProxy.h"
#include "JdfEncoderServerStub.h"
#include "JdfEncoderSessionProxy.h"
#include "JdfEncoderSessionStub.h"
#include "ReferenceCodec.h"

namespace quorl::iface::mervalox {

// What a reference of each interface is made of, and what its marshaller reports.
struct JdfEncoderSessionReference {
  using Interface = IJdfEncoderSession;
  using Stub = JdfEncoderSessionStub;
  using Proxy = JdfEncoderSessionProxy;
  static constexpr char kSourceFile[] = "src\\JdfEncoderSessionMarshaller";
  static constexpr char kDecodeFunction[] = "quorl::iface::mervalox::JdfEncoderSessionMarshaller::Decode";
  static constexpr char kDecodeFailedText[] = "Failed to decode JdfEncoderSession";
};

struct JdfEncoderServerReference {
  using Interface = IJdfEncoderServer;
  using Stub = JdfEncoderServerStub;
  using Proxy = JdfEncoderServerProxy;
  static constexpr char kSourceFile[] = "src\\JdfEncoderServerMarshaller";
  static constexpr char kDecodeFunction[] = "quorl::iface::mervalox::JdfEncoderServerMarshaller::Decode";
  static constexpr char kDecodeFailedText[] = "Failed to decode JdfEncoderServer";
};

}  // namespace quorl::iface::mervalox
