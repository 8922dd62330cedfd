// Where a service lives on Windows, and its accepting: the instances of its pipe.
#pragma once

#include <chrono>
#include <cstddef>

#include "../stream/Channel.h"

namespace quorl::ipc::named_pipe {

// Instances of a service's pipe kept waiting for clients: as many clients may dial at once
// without one finding the pipe busy.
inline constexpr std::size_t kWaitingInstances = 4;
// Instances that may fail one after the other (a client gone before it was taken, an instance
// the system broke) before the listener pauses, so that a system that fails every instance is
// not asked again without end.
inline constexpr std::size_t kMaxFailuresInARow = 16;
// How long it waits before it tries again to make an instance when none could be made, or after
// kMaxFailuresInARow failures.
inline constexpr std::chrono::seconds kRetryDelay{1};
// How long `Close` waits for an accept under way to let go of the instances, which it does as
// soon as it wakes; past that the accept closes them itself.
inline constexpr std::chrono::seconds kCloseWait{10};

}  // namespace quorl::ipc::named_pipe
