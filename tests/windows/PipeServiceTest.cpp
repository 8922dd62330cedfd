// A service of the named-pipe transport within this process, stopped from one of its own
// requests again and again: the stop does not wait for that request, and leaves no handle behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EchoService.h"
#include "Eventually.h"
#include "WindowsProcess.h"
#include "quorl/ipc/ConnectionHandler.h"
#include "quorl/ipc/NamedPipeTransport.h"
#include "quorl/ipc/Transport.h"

namespace mervalox::testing {
namespace {

using namespace std::chrono_literals;
using quorl::ipc::Service;
using quorl::ipc::ServiceRegistration;

const std::vector<std::string> kModules = {"echo"};

TEST(PipeServiceTest, StopsFromTheServicesOwnRequestsLeaveNoHandleBehind) {
  const std::string pipe = "\\\\.\\pipe\\mervalox-test-" + std::to_string(GetCurrentProcessId()) + "-stops";
  _putenv_s("MERVALOX_PIPE_NAME", pipe.c_str());
  _putenv_s("MERVALOX_CALL_TIMEOUT_MS", "10000");
  const std::shared_ptr<quorl::ipc::Transport> transport = quorl::ipc::MakeNamedPipeTransport();
  const auto stopFromARequest = [&] {
    // The request's thread may still be leaving the hook when the client sees the stop: what the
    // hook uses is its own, not this call's stack.
    struct Self {
      std::mutex mutex;
      std::weak_ptr<Service> service;
    };
    const auto self = std::make_shared<Self>();
    ServiceRegistration registration;
    registration.serviceName = "ECHO";
    registration.interfaceName = "Echo";
    registration.moduleList = kModules;
    registration.rootStubFactory = echo::RootFactory({}, [self](const std::string&) -> std::string {
      std::shared_ptr<Service> service;
      {
        std::lock_guard lock(self->mutex);
        service = self->service.lock();
      }
      if (service) service->Stop();
      return "stopped";
    });
    std::shared_ptr<Service> service = transport->Listen(std::move(registration));
    if (service == nullptr) return false;
    {
      std::lock_guard lock(self->mutex);
      self->service = service;
    }
    auto connection = transport->Connect("ECHO", kModules);
    if (connection == nullptr) return false;
    // Answered or not: the stop may close the connection before the reply is out.
    connection->Send(echo::Request(0, echo::kHook), true);
    connection.reset();
    // The stop has returned once the service no longer answers.
    return Eventually([&] { return transport->Connect("ECHO", kModules) == nullptr; }, 10s);
  };
  // Whatever the first service opens for the whole process once stays open.
  ASSERT_TRUE(stopFromARequest());
  const std::size_t before = HandlesHeld();
  ASSERT_GT(before, 0u) << "the handles cannot be counted";
  constexpr int kStops = 20;
  for (int i = 0; i < kStops; ++i) ASSERT_TRUE(stopFromARequest()) << "stop " << i;
  // A handle left behind by each stop would be kStops more; the slack is for the system's own.
  std::size_t after = 0;
  EXPECT_TRUE(Eventually([&] { return (after = HandlesHeld()) < before + kStops / 2; }, 10s))
      << before << " handles held before " << kStops << " stops from a service's own request, " << after
      << " after";
  _putenv_s("MERVALOX_PIPE_NAME", "");
  _putenv_s("MERVALOX_CALL_TIMEOUT_MS", "");
}

}  // namespace
}  // namespace mervalox::testing
