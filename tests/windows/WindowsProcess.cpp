#include "WindowsProcess.h"

// After windows.h, which WindowsProcess.h includes.
#include <tlhelp32.h>
#include <winternl.h>

#include <cstdint>
#include <system_error>

namespace mervalox::testing {
namespace {

// Windows programs split their command line by these rules (CommandLineToArgvW, the C runtime).
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

[[noreturn]] void Fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// One child at a time is given inheritable handles, so that no other child started meanwhile
// holds this one's pipes open.
std::mutex& StartMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

WindowsProcess::WindowsProcess(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  std::wstring commandLine = Quoted(program);
  for (const std::wstring& argument : arguments) commandLine += L" " + Quoted(argument);

  std::lock_guard start(StartMutex());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE inRead = nullptr, outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!CreatePipe(&inRead, &input_, &inheritable, 0)) Fail("CreatePipe");
  if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) Fail("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inheritable, 0)) Fail("CreatePipe");
  // This process's ends stay here.
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  const DWORD error = GetLastError();
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (!started) {
    CloseHandle(input_);
    CloseHandle(outRead);
    CloseHandle(errRead);
    SetLastError(error);
    Fail("CreateProcessW");
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  outReader_ = std::thread([this, outRead] { Drain(outRead, out_); });
  errReader_ = std::thread([this, errRead] { Drain(errRead, err_); });
}

WindowsProcess::~WindowsProcess() {
  CloseInput();
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) Terminate();
  // The readers end with the child's handles; a grandchild holding them would keep them open,
  // and these tests start none.
  WaitForSingleObject(process_, 10000);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  CloseHandle(process_);
}

void WindowsProcess::Drain(HANDLE pipe, Output& output) {
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    std::lock_guard lock(mutex_);
    output.text.append(buffer, read);
    changed_.notify_all();
  }
  CloseHandle(pipe);
  std::lock_guard lock(mutex_);
  output.ended = true;
  changed_.notify_all();
}

std::optional<std::string> WindowsProcess::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t end = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    end = out_.text.find('\n', nextLine_);
    return end != std::string::npos || out_.ended;
  });
  if (end == std::string::npos) return std::nullopt;
  std::string line = out_.text.substr(nextLine_, end - nextLine_);
  nextLine_ = end + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool WindowsProcess::WaitForLines(const std::string& line, int count, std::chrono::milliseconds timeout) {
  const auto counted = [&] {
    int found = 0;
    std::size_t begin = 0;
    for (std::size_t end; (end = out_.text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string_view text(out_.text.data() + begin, end - begin);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      if (text == line) ++found;
    }
    return found >= count;
  };
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return counted() || out_.ended; }) && counted();
}

void WindowsProcess::CloseInput() {
  if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
  input_ = INVALID_HANDLE_VALUE;
}

void WindowsProcess::Terminate(UINT exitCode) { TerminateProcess(process_, exitCode); }

std::optional<DWORD> WindowsProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return out_.ended && err_.ended; });
  }
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

std::string WindowsProcess::Out() const {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string WindowsProcess::Err() const {
  std::lock_guard lock(mutex_);
  return err_.text;
}

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::size_t HandlesHeld() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) != 0 && count > 0) return count;
  struct Entry {
    USHORT pid;
    USHORT creatorBackTraceIndex;
    UCHAR objectType;
    UCHAR attributes;
    USHORT handle;
    PVOID object;
    ULONG access;
  };
  constexpr auto kSystemHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(16);
  constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
  std::vector<std::uint8_t> table(std::size_t{1} << 20);
  NTSTATUS status = 0;
  ULONG length = 0;
  while ((status = NtQuerySystemInformation(kSystemHandleInformation, table.data(),
                                            static_cast<ULONG>(table.size()), &length)) ==
             kInfoLengthMismatch &&
         table.size() < (std::size_t{1} << 28))
    table.resize(table.size() * 2);
  if (status != 0) return 0;
  const ULONG entries = *reinterpret_cast<const ULONG*>(table.data());
  const auto* entry = reinterpret_cast<const Entry*>(table.data() + sizeof(ULONG_PTR));
  const auto self = static_cast<USHORT>(GetCurrentProcessId());
  std::size_t held = 0;
  for (ULONG i = 0; i < entries && sizeof(ULONG_PTR) + (i + 1) * sizeof(Entry) <= table.size(); ++i)
    held += entry[i].pid == self ? 1 : 0;
  return held;
}

std::size_t ThreadsOf(DWORD pid) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t threads = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != 0; more = Thread32Next(snapshot, &entry))
    threads += entry.th32OwnerProcessID == pid ? 1 : 0;
  CloseHandle(snapshot);
  return threads;
}

}  // namespace mervalox::testing
