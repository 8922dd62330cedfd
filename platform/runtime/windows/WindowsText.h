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
