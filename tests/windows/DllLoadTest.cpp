// Loads mervalox.dll at run time, as a Windows program that does not link it would, calls it
// through its export table and unloads it: the library's globals are made on load and destroyed
// on unload, and a second load starts afresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mervalox/IJdfEncoderServer.h"
#include "mervalox/IJdfEncoderSession.h"

namespace {

using quorl::iface::mervalox::IJdfEncoderServer;
using quorl::iface::mervalox::IJdfEncoderSession;
using quorl::iface::mervalox::TicketSettings;

// Exported names as g++ mangles them; the dll_exports test keeps them in the export table.
constexpr char kToStringOfInt[] =
    "_ZN5quorl5iface8mervalox8ToStringIiEENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKT_";
constexpr char kConnect[] = "_ZN5quorl5iface8mervalox17IJdfEncoderServer7ConnectEv";
constexpr char kRegisterServer[] =
    "_ZN5quorl5iface8mervalox17IJdfEncoderServer14RegisterServerESt10shared_ptrIS2_E";
constexpr char kUnregisterServer[] = "_ZN5quorl5iface8mervalox17IJdfEncoderServer16UnregisterServerEv";

using ToStringOfInt = std::string (*)(const int&);
using Connect = std::shared_ptr<IJdfEncoderServer> (*)();
using RegisterServer = void (*)(std::shared_ptr<IJdfEncoderServer>);
using UnregisterServer = void (*)();

struct Session : IJdfEncoderSession {
  bool encodeTicket(const std::string& input, const TicketSettings& settings, std::string& output) override {
    output = input + " x" + std::to_string(settings.copies);
    return true;
  }
};

struct Server : IJdfEncoderServer {
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string&) override {
    return std::make_shared<Session>();
  }
};

// mervalox.dll, loaded for one test, and the functions it exports.
class LoadedLibrary {
 public:
  LoadedLibrary() : module_(LoadLibraryW(L"mervalox.dll")) {}
  ~LoadedLibrary() { Free(); }

  HMODULE module() const { return module_; }

  template <typename Function>
  Function Lookup(const char* name) const {
    // Through void(*)(), the one function pointer type a cast to any other is not warned about.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
  }

  // Non-zero when FreeLibrary succeeded.
  BOOL Free() {
    const BOOL freed = module_ != nullptr ? FreeLibrary(module_) : TRUE;
    module_ = nullptr;
    return freed;
  }

 private:
  HMODULE module_;
};

bool IsLoaded(const wchar_t* name) { return GetModuleHandleW(name) != nullptr; }

TEST(DllLoadTest, LoadsCallsAndUnloadsTwice) {
  ASSERT_FALSE(IsLoaded(L"mervalox.dll")) << "this program must not link mervalox.dll";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LoadedLibrary library;
    ASSERT_NE(library.module(), nullptr) << "LoadLibrary failed with error " << GetLastError();
    // The runtime, diagnostics and ticket DLLs come with it.
    EXPECT_TRUE(IsLoaded(L"quorl_ipc.dll"));

    auto toString = library.Lookup<ToStringOfInt>(kToStringOfInt);
    ASSERT_NE(toString, nullptr);
    EXPECT_EQ(toString(-42), "-42");

    auto connect = library.Lookup<Connect>(kConnect);
    ASSERT_NE(connect, nullptr);
    // No server offers the service.
    EXPECT_EQ(connect(), nullptr);

    EXPECT_NE(library.Free(), 0) << "FreeLibrary failed with error " << GetLastError();
    // Nothing else holds them: all are unloaded, their globals destroyed.
    EXPECT_FALSE(IsLoaded(L"mervalox.dll"));
    EXPECT_FALSE(IsLoaded(L"quorl_ipc.dll"));
  }
}

TEST(DllLoadTest, UnloadReleasesTheRegisteredServer) {
  std::weak_ptr<IJdfEncoderServer> registered;
  {
    LoadedLibrary library;
    ASSERT_NE(library.module(), nullptr) << "LoadLibrary failed with error " << GetLastError();
    auto registerServer = library.Lookup<RegisterServer>(kRegisterServer);
    auto unregisterServer = library.Lookup<UnregisterServer>(kUnregisterServer);
    auto connect = library.Lookup<Connect>(kConnect);
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
    ASSERT_NE(connect, nullptr);

    auto server = std::make_shared<Server>();
    registered = server;
    registerServer(std::move(server));
    {
      // Proxies run code of the DLL: all of them are gone before it is unloaded.
      std::shared_ptr<IJdfEncoderServer> proxy = connect();
      ASSERT_NE(proxy, nullptr);
      std::shared_ptr<IJdfEncoderSession> session = proxy->registerEncoderClient("dll-load-test");
      ASSERT_NE(session, nullptr);
      TicketSettings settings;
      settings.copies = 3;
      std::string output;
      EXPECT_TRUE(session->encodeTicket("ticket", settings, output));
      EXPECT_EQ(output, "ticket x3");
    }
    unregisterServer();
    EXPECT_FALSE(registered.expired()) << "withdrawing the service keeps the server object";

    EXPECT_NE(library.Free(), 0) << "FreeLibrary failed with error " << GetLastError();
  }
  EXPECT_FALSE(IsLoaded(L"mervalox.dll"));
  EXPECT_TRUE(registered.expired()) << "unloading the library must release the registered server";
}

}  // namespace
