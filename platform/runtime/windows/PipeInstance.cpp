// One server instance of a service's pipe.
#include "PipeInstance.h"

#include "WindowsText.h"

namespace quorl::ipc::named_pipe {

HANDLE CreatePipeInstance(const std::wstring& name, PipeSecurity& security, bool first, std::string& error,
                          DWORD& code) {
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // The default time-out serves only WaitNamedPipeW(NMPWAIT_USE_DEFAULT_WAIT), which no client
  // of this runtime uses: each waits within its own deadline.
  HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes,
                                 kPipeBufferBytes, 0, security.Attributes());
  if (pipe == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    error = "cannot create pipe " + Utf8(name) + ": " + ErrorText(code);
    if (first && NameTaken(code)) error += " (another server, perhaps another user's, already offers it)";
  }
  return pipe;
}

}  // namespace quorl::ipc::named_pipe
