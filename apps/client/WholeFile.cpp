// A file written whole: a hidden file beside it, flushed, renamed into place.
#include "WholeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mervalox::apps {
namespace {

// Tries of a new name before giving up on a directory where every one is taken.
constexpr int kNameTries = 16;
// What WriteHidden says of a name another file has.
constexpr const char* kNameTaken = "the name is taken";

// ".job.jdf.3f9a2c1d.part" beside "job.jdf".
std::filesystem::path HiddenNameBeside(const std::filesystem::path& target, std::uint32_t bits) {
  // Sixteen bytes are enough for the dot, eight hex digits and the terminator, ten in all. The
  // zero padding keeps the length fixed: 0x1f becomes ".0000001f".
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(bits));
  std::string name = ".";
  name += target.filename().string();
  name += suffix;
  name += ".part";
  // Staying in the target's directory keeps both names on one file system, which a rename needs.
  // For a bare "job.jdf" the parent is empty and the result is relative to the current directory.
  return target.parent_path() / name;
}

// Each thread seeds its own generator once, so no lock is needed. The bits only make a clash
// unlikely; the exclusive create in WriteHidden is what detects one.
std::uint32_t RandomBits() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// Writes `text` to the stream `out` and closes it; the reason of the first failure.
std::optional<std::string> WriteAndClose(std::FILE* out, const std::string& text) {
  // Cleared so that a failure that sets no errno isn't reported with a stale reason from earlier.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fflush(out) == 0 && !std::ferror(out);
  // Saved before fclose, which may overwrite errno. The close runs even after a failed write, so
  // the stream is always released.
  const int writeErrno = errno;
  const bool closed = std::fclose(out) == 0;
  const int closeErrno = errno;
  if (written && closed) return std::nullopt;
  const int reason = !written ? writeErrno : closeErrno;
  return std::string(reason != 0 ? std::strerror(reason) : "the write failed");
}

std::string Reason(int error) { return std::strerror(error); }

#if defined(_WIN32)

std::optional<std::string> WriteHidden(const std::filesystem::path& file, const std::string& text) {
  // CREATE_NEW fails on an existing name instead of truncating that file, and the share mode of 0
  // keeps others from opening the file while it is being written.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_EXISTS
               ? std::optional<std::string>(kNameTaken)
               : std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
  // WriteFile takes a 32-bit length, so the text goes out in pieces of at most 1 MiB: 2.5 MiB
  // takes three calls. Empty text skips the loop and leaves an empty file.
  std::size_t done = 0;
  DWORD error = 0;
  while (done < text.size() && error == 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD wrote = 0;
    if (!WriteFile(handle, text.data() + done, chunk, &wrote, nullptr)) error = GetLastError();
    done += wrote;
  }
  if (error == 0 && !FlushFileBuffers(handle)) error = GetLastError();
  // Closed on success and failure alike, and before Replace, which could not move a file still
  // held open without sharing.
  CloseHandle(handle);
  if (error == 0) return std::nullopt;
  return std::error_code(static_cast<int>(error), std::system_category()).message();
}

std::optional<std::string> Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The hidden attribute belongs to the part file only.
  SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::nullopt;
  return std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
}

#else

std::optional<std::string> WriteHidden(const std::filesystem::path& file, const std::string& text) {
  // 0666 under the umask, as any file the user makes; mkstemp's 0600 would hide it from a hot
  // folder run by another account of the group.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // O_EXCL makes a taken name an error, and only that case returns kNameTaken, the text
  // WriteWholeFile retries on.
  if (fd < 0) return errno == EEXIST ? std::optional<std::string>(kNameTaken) : Reason(errno);
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    // When fdopen fails the descriptor is still ours to close, and the reason is kept first
    // because close may change errno.
    const int error = errno;
    ::close(fd);
    return Reason(error);
  }
  errno = 0;
  // fflush must come before the fsync below, which covers only what has left the stdio buffer.
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fflush(out) == 0 && !std::ferror(out);
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (written && ::fsync(fd) != 0) error = errno;
  // fclose is called first in the condition so that it runs on every path, while an earlier error
  // keeps precedence over its own.
  if (std::fclose(out) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error == 0) return std::nullopt;
  return Reason(error);
}

std::optional<std::string> Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Reason(errno);
  // The rename is on the disk only once the directory is.
  const std::filesystem::path directory = to.parent_path().empty() ? "." : to.parent_path();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new content is in place under its final name, so a directory that cannot be opened
  // does not turn the result into a failure.
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return std::nullopt;
}

#endif

}  // namespace

std::optional<std::string> WriteWholeFile(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  std::error_code error;
  // This follows symbolic links, so a link to a device counts as a device. A missing file is no
  // obstacle: it simply does not exist and takes the hidden-file route.
  const std::filesystem::file_status status = std::filesystem::status(target, error);
  if (std::filesystem::is_directory(status)) return Reason(EISDIR);
  // Renaming over a device or pipe would put a regular file in its place, so its content is
  // written through it instead.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return Reason(errno);
    return WriteAndClose(out, text);
  }
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::filesystem::path hidden = HiddenNameBeside(target, RandomBits());
    std::optional<std::string> failure = WriteHidden(hidden, text);
    // Only a taken name leads to another try with fresh bits; any other failure ends the loop at
    // once. Skipping ahead here also keeps the removal below from deleting a file that someone
    // else made.
    if (failure && *failure == kNameTaken) continue;
    if (!failure) failure = Replace(hidden, target);
    // The outcome of the removal is ignored, so the caller gets the reason the write or rename
    // failed.
    if (failure) std::filesystem::remove(hidden, error);
    return failure;
  }
  return std::string("no free name for a new file beside it");
}

}  // namespace mervalox::apps
