#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorl/ipc/Connector.h"

// A tiny service that exercises a transport without the library: its root stub answers
// requests of the form [object id: 4][command: 1][body], and can make further objects.
namespace mervalox::testing::echo {

enum Command : char {
  kEcho = 'e',        // reply: the body
  kHold = 'h',        // tell `onHeld`, wait until ReleaseHeld (at most 30 s), then reply the body
  kBarrier = 'b',     // body: one byte n; wait until n barrier requests are being served at once
                      // (at most 10 s); reply "1" if they were, "0" if not
  kNoReply = 'n',     // no reply
  kSleep = 's',       // body: decimal milliseconds; reply the body after that long
  kMakeObject = 'o',  // make an object with its own stub; reply its object id (4 bytes)
  kCount = 'c',       // reply the number of live objects made by kMakeObject, as decimal text
  kRelease = 'r',     // to an object: give back the reference held on it
  kLarge = 'l',       // body: decimal n; reply n bytes
  kHook = 'x',        // reply what the factory's `onHook` returns for the body
};

// What a kHook request runs, on its serving thread: the body in, the reply out.
using Hook = std::function<std::string(const std::string& body)>;

// The root stub factory of the service. `onHeld` is called on the serving thread when a kHold
// request arrives; `onHook` answers kHook requests (none: no reply).
quorl::ipc::RootStubFactory RootFactory(std::function<void()> onHeld = {}, Hook onHook = {});

// Lets every held request, and every later one, go on at once.
void ReleaseHeld();

int LiveObjects();

std::shared_ptr<quorl::ipc::ByteStream> Request(std::int32_t objectId, char command,
                                                const std::string& body = {});
std::string Text(const std::shared_ptr<quorl::ipc::ByteStream>& reply);

}  // namespace mervalox::testing::echo
