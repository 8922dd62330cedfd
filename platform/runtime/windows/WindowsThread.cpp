// Threads with a small stack, and random connection tokens, on Windows.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#include <process.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "../stream/Channel.h"
#include "WindowsText.h"

namespace quorl::ipc::stream {
namespace {

// `error` = `text`, or left empty when even that finds no memory.
void SetError(std::string& error, const char* text) noexcept {
  try {
    error = text;
  } catch (const std::bad_alloc&) {
    error.clear();
  }
}

unsigned __stdcall RunBody(void* body) {
  const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return 0;
}

}  // namespace

bool StartThread(std::function<void()> body, std::size_t stackBytes, std::string& error) {
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    SetError(error, "no memory left for a thread");
    return false;
  }
  // The size reserves the stack's address space, of which the system commits pages as they are
  // used; without STACK_SIZE_PARAM_IS_A_RESERVATION it would commit all of it at once. Through
  // the C runtime's _beginthreadex, so that the thread's C runtime state is set up and freed.
  const std::uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), RunBody,
                                               owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    SetError(error, std::strerror(errno));
    return false;
  }
  owned.release();  // the thread's now
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

bool RandomToken(std::uint64_t& token, std::string& error) {
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&token), sizeof token,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(status)) return true;
  error = "the system's random source failed (status 0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(status));
    return std::string(hex);
  }() + ")";
  return false;
}

}  // namespace quorl::ipc::stream
