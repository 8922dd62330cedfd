#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mervalox/IJdfEncoderServer.h"
#include "quorl/ipc/Connector.h"

namespace quorl::iface::mervalox {

// Identifies this protocol to the runtime; every build that serves or calls it uses the same.
inline constexpr char ProtocolChecksum[] = "7C3E91A04F25D8B6E1A9043C5D7F26B8";
// The version this side speaks; a client compares the server's with it.
extern const std::string ClientVersion;

// The interface modules whose ids connections assign, this library's own first. Made afresh
// for each registration and connection.
std::vector<std::string> ModuleList();

// Function names of the entry points' trace records.
inline constexpr char kConnectEntryFunction[] = "quorl::iface::mervalox::IJdfEncoderServer::Connect";
inline constexpr char kUnregisterServerEntryFunction[] =
    "quorl::iface::mervalox::IJdfEncoderServer::UnregisterServer";

// The library's one connector: offers the registered server as the service "MERVALOX", or
// connects to it. Safe to use from any thread.
class IJdfEncoderServerConnector final : public ipc::Connector {
 public:
  static constexpr char kSourceFile[] = "src\\mervaloxConnector";
  static constexpr char kConnectFunction[] = "quorl::iface::mervalox::IJdfEncoderServerConnector::Connect";
  static constexpr char kNoConnectionText[] = "No connection to service MERVALOX";
  static constexpr char kConnectionLostText[] = "The connection was lost during CONNECT";
  // The mismatch text is this prefix, the server's version, the separator, ClientVersion and
  // the suffix.
  static constexpr char kVersionMismatchPrefix[] = "Server version differs from client version (";
  static constexpr char kVersionMismatchSeparator[] = " != ";
  static constexpr char kVersionMismatchSuffix[] = ")";

  IJdfEncoderServerConnector() = default;
  ~IJdfEncoderServerConnector() override = default;

  std::shared_ptr<IJdfEncoderServer> Connect() { return Connect(std::string()); }

  // Opens a connection, sends CONNECT and returns the proxy for the server object the reply
  // names. A server of another version is reported and still returned. Returns an empty
  // pointer, after a record, when there is no connection, it is lost during CONNECT, or the
  // reply names no server. Throws `ipc::RuntimeError` for a reply too short for its fields.
  std::shared_ptr<IJdfEncoderServer> Connect(const std::string& text);

  // Keeps `server` (releasing the previous one) and offers it. Root stubs made from then on
  // serve `server`; those made before keep the server they were made for.
  void RegisterServer(std::shared_ptr<IJdfEncoderServer> server, bool flag);

  // Withdraws the service; the registered server stays kept.
  void UnregisterServer();

  // The server root stubs are made for now.
  std::shared_ptr<IJdfEncoderServer> RegisteredServer() const;

 private:
  // Root stubs are made on the runtime's threads while `RegisterServer` may replace the server
  // on another; the standard has no atomic shared pointer in this toolchain's library, so a
  // mutex guards this one field (and nothing is called while it is held).
  mutable std::mutex registeredServerMutex;
  std::shared_ptr<IJdfEncoderServer> registeredServer;
};

// Made when the library loads, in this order, and destroyed in reverse order when it unloads.
extern std::shared_ptr<IJdfEncoderServerConnector> TheConnector;

}  // namespace quorl::iface::mervalox
