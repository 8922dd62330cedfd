// UTF-8 texts to and from the UTF-16 of the wide Windows calls, and the system's error texts.
#pragma once

#include <windows.h>

#include <string>

namespace quorl::ipc::named_pipe {

// UTF-8 and UTF-16 texts for the wide Windows calls; an invalid sequence becomes U+FFFD.
std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& text);

// The system's message for Win32 error `error`, with its number: "Access is denied. (error 5)".
std::string ErrorText(DWORD error);

}  // namespace quorl::ipc::named_pipe
