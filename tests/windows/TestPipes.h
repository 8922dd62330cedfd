// What the tests of the pipes within one process share: their bound, pipe names of their own,
// the two ends of a channel, and text written to and read from a channel.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "Channel.h"

namespace mervalox::testing {

// Generous: Wine is slow to start threads and pipes. A passing test never waits this long.
inline constexpr std::chrono::seconds kBound{10};

// A pipe name no other test and no other process uses, with `what` in it to tell whose it is.
inline std::string TestPipeName(const std::string& what) {
  static std::atomic<int> counter{0};
  return "\\\\.\\pipe\\mervalox-test-" + std::to_string(GetCurrentProcessId()) + "-" + what + "-" +
         std::to_string(counter++);
}

// The two ends of one channel.
struct ChannelPair {
  std::shared_ptr<quorl::ipc::stream::Channel> server;
  std::shared_ptr<quorl::ipc::stream::Channel> client;
};

// A client dialing `service`, offered by `listener`, and the channel `listener` accepts for it;
// either end empty, with `failure` saying why when it is the client, when they do not meet.
inline ChannelPair Connect(quorl::ipc::stream::Listener& listener, const std::string& service,
                           quorl::ipc::Failure& failure) {
  using quorl::ipc::stream::Clock;
  auto accepted = std::async(std::launch::async, [&] {
    quorl::ipc::stream::IoResult result;
    return listener.Accept(Clock::now() + kBound, result);
  });
  ChannelPair pair;
  pair.client = quorl::ipc::stream::Dial(service, Clock::now() + kBound, failure);
  if (!pair.client) listener.Close();  // so that the accept does not wait out its bound
  pair.server = accepted.get();
  return pair;
}

// Writes all of `text`.
inline quorl::ipc::stream::IoResult WriteText(
    quorl::ipc::stream::Channel& channel, const std::string& text,
    quorl::ipc::stream::Deadline deadline = quorl::ipc::stream::Clock::now() + kBound) {
  const quorl::ipc::stream::ConstBuffer part{text.data(), text.size()};
  return channel.WriteAll({&part, 1}, deadline);
}

// Reads until `size` bytes came or a read ends otherwise; what came.
inline std::string ReadExactly(quorl::ipc::stream::Channel& channel, std::size_t size,
                               quorl::ipc::stream::Deadline deadline = quorl::ipc::stream::Clock::now() +
                                                                       kBound) {
  std::string got(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const quorl::ipc::stream::IoResult read = channel.ReadSome(got.data() + have, size - have, deadline);
    if (read.status != quorl::ipc::stream::IoStatus::kDone) break;
    have += read.bytes;
  }
  got.resize(have);
  return got;
}

}  // namespace mervalox::testing
