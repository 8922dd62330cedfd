// The peer check on Windows: the process at the other end of a pipe runs as this process's user.
#include "PipePeer.h"

#include "WindowsText.h"

namespace quorl::ipc::named_pipe {

PipePeer PeerOf(HANDLE pipe, PipeEnd peerEnd) {
  PipePeer peer;
  const BOOL known = peerEnd == PipeEnd::kClient ? GetNamedPipeClientProcessId(pipe, &peer.pid)
                                                 : GetNamedPipeServerProcessId(pipe, &peer.pid);
  if (known == 0) {
    peer.pid = 0;
    peer.error = "cannot learn the peer's process: " + ErrorText(GetLastError());
    return peer;
  }
  const std::string process = "process " + std::to_string(peer.pid);
  peer.process.reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer.pid));
  if (!peer.process) {
    peer.error = "cannot open " + process + ": " + ErrorText(GetLastError());
    return peer;
  }
  DWORD waiting = 0;
  if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) == 0) {
    peer.process.reset();
    peer.error = process + " left the pipe as it was looked up: " + ErrorText(GetLastError());
    return peer;
  }
  peer.user = UserSid::OfOpenProcess(peer.process.get(), peer.error);
  if (!peer.user) peer.error = process + ": " + peer.error;
  return peer;
}

std::string RefusalReason(const UserSid& self, const PipePeer& peer, PipeEnd peerEnd) {
  const bool client = peerEnd == PipeEnd::kClient;
  const std::string who = client ? "the client" : "the server";
  const std::string process = peer.pid != 0 ? " (process " + std::to_string(peer.pid) + ")" : "";
  if (!peer.user) return "the identity of " + who + process + " cannot be read: " + peer.error;
  if (*peer.user == self) return "";
  if (client)
    return "this server runs as " + self.Text() + " and serves only that user, not " + peer.user->Text() +
           process;
  return who + process + " runs as " + peer.user->Text() + ", not as this user " + self.Text() +
         ": another user's program holds the service's name";
}

}  // namespace quorl::ipc::named_pipe
