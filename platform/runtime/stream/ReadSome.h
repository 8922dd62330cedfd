// Reading what a stream has through the event loop: how servers, and clients on Windows, wait for bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

#include "Stream.h"

namespace quorl::ipc::stream {

// Reads some bytes of `stream` into `at` (room for `size`) once there are any, and calls
// `handler(error, bytes)` on the event loop. Where the stream can be waited on (POSIX), it waits
// for readiness and then reads, so that a read never returns "nothing yet": one system call fewer
// per message than reading first and waiting after. `stream` must be non-blocking there
// (PrepareForWritingWithoutWaiting). `guard()` returns what is held around that read, for a stream
// another thread may close.
template <typename Guard, typename Handler>
void ReadSome(Stream& stream, std::uint8_t* at, std::size_t size, Guard guard, Handler handler) {
#if defined(_WIN32)
  (void)guard;
  stream.async_read_some(asio::buffer(at, size), std::move(handler));
#else
  stream.async_wait(
      asio::socket_base::wait_read, [&stream, at, size, guard = std::move(guard),
                                     handler = std::move(handler)](const std::error_code& error) mutable {
        if (error) return handler(error, std::size_t{0});
        std::error_code readError;
        std::size_t got = 0;
        {
          [[maybe_unused]] auto held = guard();
          got = stream.read_some(asio::buffer(at, size), readError);
        }
        if (readError == asio::error::would_block || readError == asio::error::try_again)
          return ReadSome(stream, at, size, std::move(guard), std::move(handler));  // woken for nothing
        handler(readError, got);
      });
#endif
}

}  // namespace quorl::ipc::stream
