// Loads mervalox.dll at run time, as a Windows program that does not link it would, calls it
// through its export table and unloads it: the library's globals are made on load and destroyed
// on unload, and a second load starts afresh.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Exported names as g++ mangles them; the dll_exports test keeps them in the export table.
constexpr char kToStringOfInt[] =
    "_ZN5quorl5iface8mervalox8ToStringIiEENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKT_";

using ToStringOfInt = std::string (*)(const int&);

template <typename Function>
Function Lookup(HMODULE module, const char* name) {
  // Through void(*)(), the one function pointer type a cast to any other is not warned about.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST(DllLoadTest, LoadsCallsAndUnloadsTwice) {
  ASSERT_EQ(GetModuleHandleW(L"mervalox.dll"), nullptr) << "this program must not link mervalox.dll";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HMODULE library = LoadLibraryW(L"mervalox.dll");
    ASSERT_NE(library, nullptr) << "LoadLibrary failed with error " << GetLastError();
    // The runtime, diagnostics and ticket DLLs come with it.
    EXPECT_NE(GetModuleHandleW(L"quorl_ipc.dll"), nullptr);

    auto toString = Lookup<ToStringOfInt>(library, kToStringOfInt);
    ASSERT_NE(toString, nullptr);
    EXPECT_EQ(toString(-42), "-42");

    EXPECT_NE(FreeLibrary(library), 0) << "FreeLibrary failed with error " << GetLastError();
    // Nothing else holds them: all are unloaded, their globals destroyed.
    EXPECT_EQ(GetModuleHandleW(L"mervalox.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"quorl_ipc.dll"), nullptr);
  }
}

}  // namespace
